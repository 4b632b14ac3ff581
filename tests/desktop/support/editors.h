#pragma once
// The real editors of the test desktop: started in a process group of their own, LibreOffice Writer
// with a profile that opens straight on its document.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace tavorin::test {

// A program of the test desktop, in a process group of its own so that its helpers end with it.
class Program {
  public:
    Program(std::vector<std::string> args, std::vector<std::string> env) {
        pid_ = fork();
        if (pid_ == 0) {
            setpgid(0, 0);
            for (const auto& e : env) {
                putenv(const_cast<char*>(e.c_str()));
            }
            std::vector<char*> argv;
            for (auto& a : args) {
                argv.push_back(a.data());
            }
            argv.push_back(nullptr);
            execvp(argv[0], argv.data());
            _exit(127);
        }
    }
    ~Program() {
        if (pid_ > 0) {
            kill(-pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

  private:
    pid_t pid_ = -1;
};

struct Editor {
    std::string name;
    std::string exe;  // the process behind the window, as the backend names it
    std::vector<std::string> args;
    std::vector<std::string> env;
};

// Writer through its GTK 3 plug-in, its profile in `home`. A first start shows the tip of the day in a
// dialog that takes the focus: the profile says it was shown.
inline Editor writer(const std::string& home) {
    std::string profile = home + "/libreoffice";
    std::filesystem::create_directories(profile + "/user");
    std::ofstream(profile + "/user/registrymodifications.xcu") << R"(<?xml version="1.0" encoding="UTF-8"?>
<oor:items xmlns:oor="http://openoffice.org/2001/registry" xmlns:xs="http://www.w3.org/2001/XMLSchema" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance">
<item oor:path="/org.openoffice.Office.Common/Misc"><prop oor:name="ShowTipOfTheDay" oor:op="fuse"><value>false</value></prop></item>
<item oor:path="/org.openoffice.Office.Common/Misc"><prop oor:name="FirstRun" oor:op="fuse"><value>false</value></prop></item>
</oor:items>
)";
    return {"Writer",
            "soffice.bin",
            {"soffice", "--writer", "--norestore", "--nologo", "-env:UserInstallation=file://" + profile},
            {"SAL_USE_VCLPLUGIN=gtk3"}};
}

}  // namespace tavorin::test
