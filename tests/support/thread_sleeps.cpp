/*
 * Finds a thread by name among the process's tasks in /proc and reads how often it gave up the
 * processor of its own accord.
 */
#include "support/thread_sleeps.h"

#include <filesystem>
#include <fstream>

namespace tavorin::test {

std::optional<long> sleeps_of_thread(const std::string& name) {
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        // The kernel keeps at most 15 characters of a thread's name, so a longer one is never
        // found. A thread that ended since the listing fails the read and is passed over.
        std::ifstream comm(task.path() / "comm");
        std::string line;
        if (!std::getline(comm, line) || line != name) {
            continue;
        }
        std::ifstream status(task.path() / "status");
        while (std::getline(status, line)) {
            if (line.starts_with("voluntary_ctxt_switches:")) {
                return std::stol(line.substr(line.find(':') + 1));
            }
        }
    }
    return std::nullopt;
}

}  // namespace tavorin::test
