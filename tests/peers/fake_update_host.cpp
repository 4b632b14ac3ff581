/*
 * Serves scripted files over TLS and produces signed release material by running openssl, minisign
 * and tar. FakeUpdateHost makes its certificate, starts a server thread and answers GETs from a
 * map that the test fills, counting requests under the same mutex. MinisignKey keeps a key pair in
 * a temporary folder and signs bytes by way of files there, while make_archive packs files in a
 * folder that it removes again. All the tools go through run_program, and a tool that fails ends
 * in an exception.
 */
#include "peers/fake_update_host.h"

#include <fcntl.h>
#include <httplib.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "core/base/base64.h"
#include "core/storage/files.h"

extern char** environ;

namespace tavorin::test {
namespace {

// mkdtemp replaces the trailing XXXXXX in place, so it needs a writable string, and that same
// string then holds the name of the new folder.
std::filesystem::path new_temp_dir(std::string_view stem) {
    std::string pattern = (std::filesystem::temp_directory_path() / (std::string(stem) + ".XXXXXX")).string();
    if (!::mkdtemp(pattern.data())) {
        throw std::runtime_error("no temporary folder");
    }
    return pattern;
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
    // The stream is a temporary, so it is flushed and closed at the end of the statement, before a
    // tool is started to read the file.
    std::ofstream(path, std::ios::binary) << bytes;
}

}  // namespace

// The first element names the program, which is looked up in PATH, so argv must not be empty. A
// program that cannot be started, one that exits with another code and one killed by a signal all
// give false.
bool run_program(const std::vector<std::string>& argv) {
    // posix_spawnp takes pointers to non-const characters. They point into this copy, which must
    // stay unchanged until the spawn is done.
    std::vector<std::string> copy = argv;
    std::vector<char*> raw;
    for (std::string& argument : copy) {
        raw.push_back(argument.data());
    }
    raw.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    int spawned = posix_spawnp(&pid, raw[0], &actions, nullptr, raw.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        return false;
    }
    int status = 0;
    // A signal can interrupt the wait before the child has ended; waiting again keeps its exit
    // status from being lost.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The mutex guards stopping, replies and counts; the other members are set up before the server
// thread starts.
struct FakeUpdateHost::State {
    std::filesystem::path dir;
    std::unique_ptr<httplib::SSLServer> server;
    std::thread thread;
    int port = 0;
    mutable std::mutex mutex;
    std::condition_variable released;
    bool stopping = false;
    std::map<std::string, FakeReply, std::less<>> replies;
    std::map<std::string, std::size_t, std::less<>> counts;
};

FakeUpdateHost::FakeUpdateHost() : state_(std::make_unique<State>()) {
    state_->dir = new_temp_dir("tavorin-update-host");
    std::string key = (state_->dir / "key.pem").string();
    std::string cert = (state_->dir / "cert.pem").string();
    // The address is given as a subjectAltName because TLS clients match an IP address against
    // that entry. -nodes leaves the key unencrypted, so the server can load it without a
    // passphrase.
    if (!run_program({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                      "-nodes", "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=127.0.0.1",
                      "-addext", "subjectAltName=IP:127.0.0.1"})) {
        throw std::runtime_error("fake update host: openssl made no certificate");
    }
    state_->server = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
    state_->server->set_keep_alive_max_count(1);
    state_->server->Get(".*", [this](const httplib::Request& in, httplib::Response& out) {
        FakeReply reply = FakeReply::empty(404);
        {
            std::unique_lock lock(state_->mutex);
            // Counted before any wait and also for paths that get 404, so a test can see that a
            // request has arrived while its reply is still stalled. in.path has no query: "/a?x=1"
            // counts as "/a".
            ++state_->counts[in.path];
            if (auto found = state_->replies.find(in.path); found != state_->replies.end()) {
                // Copied, so a serve() call during the wait below does not change the reply under
                // way.
                reply = found->second;
            }
            if (reply.stall) {
                // The wait gives up the mutex while it sleeps, so count(), serve() and other GETs
                // go on.
                state_->released.wait(lock, [&] { return state_->stopping; });
            } else if (reply.delay.count() > 0) {
                state_->released.wait_for(lock, reply.delay, [&] { return state_->stopping; });
            }
        }
        out.status = reply.status;
        if (!reply.body.empty()) {
            out.set_content(reply.body, reply.content_type.c_str());
        }
    });
    state_->port = state_->server->bind_to_any_port("127.0.0.1");
    if (state_->port <= 0) {
        throw std::runtime_error("fake update host: no loopback port");
    }
    state_->thread = std::thread([this] { state_->server->listen_after_bind(); });
    // stop() only takes effect on a running server, so the constructor returns once the accept
    // loop is up.
    while (!state_->server->is_running()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

FakeUpdateHost::~FakeUpdateHost() {
    // The server thread is joined before the folder goes. The error_code overload keeps a failed
    // removal from throwing out of the destructor.
    stop();
    std::error_code ignored;
    std::filesystem::remove_all(state_->dir, ignored);
}

void FakeUpdateHost::stop() {
    {
        std::lock_guard lock(state_->mutex);
        // The stalled handlers are woken before the join, which waits for them to finish.
        state_->stopping = true;
    }
    state_->released.notify_all();
    state_->server->stop();
    if (state_->thread.joinable()) {
        state_->thread.join();
    }
}

std::string FakeUpdateHost::origin() const {
    return "https://127.0.0.1:" + std::to_string(state_->port);
}

std::filesystem::path FakeUpdateHost::ca_file() const {
    // The certificate is self-signed, so it serves as its own trust anchor.
    return state_->dir / "cert.pem";
}

void FakeUpdateHost::serve(std::string path, FakeReply reply) {
    std::lock_guard lock(state_->mutex);
    state_->replies[std::move(path)] = std::move(reply);
}

std::size_t FakeUpdateHost::count(std::string_view path) const {
    std::lock_guard lock(state_->mutex);
    auto found = state_->counts.find(path);
    // A path that was never requested has no entry and counts as 0.
    return found == state_->counts.end() ? 0 : found->second;
}

MinisignKey::MinisignKey() : dir_(new_temp_dir("tavorin-minisign")) {
    // run_program connects stdin to /dev/null, so nothing could answer a password prompt; -W makes
    // a key without one.
    if (!run_program(
            {"minisign", "-G", "-W", "-p", (dir_ / "key.pub").string(), "-s", (dir_ / "key.sec").string()})) {
        throw std::runtime_error("minisign made no key pair (is the minisign package installed?)");
    }
}

MinisignKey::~MinisignKey() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

std::string MinisignKey::public_key_setting() const {
    return base64::encode(files::read(dir_ / "key.pub").value_or(""));
}

// Each call reuses the same two file names in the key's folder, so calls on one key must not
// overlap.
std::string MinisignKey::sign(std::string_view data, std::string_view trusted_comment, bool legacy) const {
    std::filesystem::path file = dir_ / "signed";
    std::filesystem::path signature = dir_ / "signed.minisig";
    // An earlier signature is removed first, so it cannot be read back as the result of this call;
    // removing a missing file is not an error.
    std::filesystem::remove(signature);
    write_file(file, data);
    std::vector<std::string> argv = {"minisign", "-S",
                                     "-s",       (dir_ / "key.sec").string(),
                                     "-m",       file.string(),
                                     "-x",       signature.string(),
                                     "-t",       std::string(trusted_comment)};
    if (legacy) {
        argv.push_back("-l");
    }
    if (!run_program(argv)) {
        throw std::runtime_error("minisign did not sign");
    }
    return base64::encode(files::read(signature).value_or(""));
}

std::string release_comment(std::string_view version, std::string_view target) {
    return "timestamp:1700000000 file:tavorin-agent.tar version:" + std::string(version) +
           " target:" + std::string(target);
}

std::string make_archive(const std::vector<std::pair<std::string, std::string>>& files) {
    std::filesystem::path dir = new_temp_dir("tavorin-release");
    // -C makes the stored names relative to the folder, and owner and group 0 keep the user
    // running the tests out of the archive. The output lies in the same folder, so no packed file
    // may be called release.tar.
    std::vector<std::string> argv = {"tar", "--format=ustar", "--owner=0", "--group=0",
                                     "-C",  dir.string(),     "-cf",       (dir / "release.tar").string()};
    for (const auto& [name, content] : files) {
        // No subfolders are created here, so the names must be plain file names.
        write_file(dir / name, content);
        std::filesystem::permissions(dir / name, std::filesystem::perms(0755));
        argv.push_back(name);
    }
    std::string archive;
    if (run_program(argv)) {
        archive = files::read(dir / "release.tar").value_or("");
    }
    std::error_code ignored;
    // The folder is removed before the result is checked, so a failed tar run leaves nothing
    // behind either.
    std::filesystem::remove_all(dir, ignored);
    if (archive.empty()) {
        throw std::runtime_error("tar made no archive");
    }
    return archive;
}

}  // namespace tavorin::test
