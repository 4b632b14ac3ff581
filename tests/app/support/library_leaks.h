#pragma once
// Included once by each test program that unseals the token or shows web views, where leak checks
// stay on for our own code. Unsealing asks the Secret Service over D-Bus, whose libraries keep their
// connection's allocations for the life of the process; the web views leave font and script-engine
// caches behind.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libdbus-1.so\nleak:libglib-2.0.so\nleak:libsecret-1.so\nleak:libfontconfig.so\n"
           "leak:libjavascriptcoregtk-4.1.so\n";
}
