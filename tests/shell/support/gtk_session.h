#pragma once
// Included once by each test program that runs GTK and WebKit. Their libraries keep caches and type
// data for the life of the process that LeakSanitizer reports as leaks; leak checks stay on for every
// other test program.
extern "C" const char* __lsan_default_options() {
    return "detect_leaks=0";
}
