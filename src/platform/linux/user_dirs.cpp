#include "user_dirs.h"

#include <fstream>
#include <regex>
#include <sstream>

namespace {

const std::regex kPicturesLine("^\\s*XDG_PICTURES_DIR\\s*=\\s*\"([^\"]*)\"\\s*$");

}  // namespace

std::string pictures_dir(std::string_view user_dirs, const std::string& home) {
    std::string found;
    std::istringstream lines{std::string(user_dirs)};
    std::smatch match;
    for (std::string line; std::getline(lines, line);) {
        if (std::regex_match(line, match, kPicturesLine)) found = match[1];
    }
    if (found.rfind("$HOME", 0) == 0) return home + found.substr(5);
    if (found.empty() || found[0] != '/') return home + "/Pictures";
    return found;
}

std::string pictures_dir_in(const std::string& config, const std::string& home) {
    // The file's entries and its fallback are all made from home.
    if (home.empty()) return "";
    std::stringstream text;
    if (!config.empty()) {
        std::ifstream file(config + "/user-dirs.dirs");
        text << file.rdbuf();
    }
    return pictures_dir(text.str(), home);
}
