/*
 * Works out the saves folder from values the caller hands in, and writes time-stamped lines to
 * standard error, after which fatal_stop and end_now leave the process.
 */
#include "startup.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

std::string config_dir(const char* xdg_config_home, const char* home) {
    if (xdg_config_home && xdg_config_home[0] == '/') return xdg_config_home;
    if (xdg_config_home && xdg_config_home[0] != '\0') return "";  // relative: refused
    if (home && home[0] != '\0') return std::string(home) + "/.config";
    return "";
}

std::string saves_dir(const std::string& base) {
    // Paths are UTF-8 texts here, whatever the system's own encoding of them.
    const std::string from = base.empty() ? "." : base;
    std::filesystem::path joined = std::filesystem::path(std::u8string(from.begin(), from.end())) / "StonefoldLite" / "saves";
    // The cleaning works on the text alone, so the folder need not exist and links are not
    // followed.
    const std::u8string text = joined.lexically_normal().u8string();
    return {text.begin(), text.end()};
}

std::string fatal_line(std::time_t when, const std::string& text) {
    std::tm local{};
    localtime_r(&when, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
    return std::string(stamp) + " " + text;
}

void log_line(const std::string& text) {
    std::string line = fatal_line(std::time(nullptr), text) + "\n";
    std::fputs(line.c_str(), stderr);
    // _Exit need not flush streams, so the line is pushed out here before fatal_stop or end_now
    // ends the process.
    std::fflush(stderr);
}

void fatal_stop(const std::string& text) {
    log_line(text);
    std::_Exit(1);
}

void end_now(const std::string& text) {
    log_line(text);
    std::_Exit(0);
}

bool debug_mode(const char* debug_env) { return debug_env && debug_env[0] != '\0'; }
