#include "pictures.h"

#include <fstream>
#include <regex>
#include <sstream>

#include "files.h"

namespace {

const TextRecord kPictureArgs{"PictureArgs", {"Name", "Data"}};
const std::regex kPictureName("[A-Za-z0-9_-][A-Za-z0-9_.-]{0,100}\\.png");
const std::regex kPicturesLine("^\\s*XDG_PICTURES_DIR\\s*=\\s*\"([^\"]*)\"\\s*$");
constexpr std::string_view kPngSignature("\x89PNG\r\n\x1a\n", 8);

// Standard base64 (padding optional); nullopt on any other character.
std::optional<std::string> from_base64(std::string_view text) {
    std::string out;
    out.reserve(text.size() / 4 * 3);
    unsigned bits = 0;
    int count = 0;
    for (char c : text) {
        int v;
        if (c >= 'A' && c <= 'Z') v = c - 'A';
        else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
        else if (c >= '0' && c <= '9') v = c - '0' + 52;
        else if (c == '+') v = 62;
        else if (c == '/') v = 63;
        else if (c == '=') break;
        else return std::nullopt;
        bits = (bits << 6) | static_cast<unsigned>(v);
        if ((count += 6) >= 8) {
            count -= 8;
            out.push_back(static_cast<char>((bits >> count) & 0xff));
        }
    }
    return out;
}

std::optional<std::string> write_file(const std::string& path, const std::string& bytes) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    if (file) file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (file) file.close();
    if (!file) return path_error("write", path, errno);
    return std::nullopt;
}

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

std::string screenshots_dir(const char* config_home, const char* home) {
    const std::string home_dir = home ? home : "";
    const std::string config = config_home && *config_home ? config_home : home_dir + "/.config";
    std::ifstream file(config + "/user-dirs.dirs");
    std::stringstream text;
    text << file.rdbuf();
    return pictures_dir(text.str(), home_dir) + "/StonefoldLite";
}

CallReply save_picture(const std::string& dir, std::string_view args_json) {
    DecodedArgs args = decode_args(args_json, kPictureArgs);
    if (args.rejection) return reject_reply(*args.rejection);
    const std::string& name = args.values[0];
    if (!std::regex_match(name, kPictureName)) return reject_reply("invalid picture name \"" + name + "\"");
    std::optional<std::string> png = from_base64(args.values[1]);
    if (!png || std::string_view(*png).substr(0, kPngSignature.size()) != kPngSignature)
        return reject_reply("the picture is not a PNG in base64");
    const std::string path = dir + "/" + name;
    std::optional<std::string> error = make_dir_all(dir);
    if (!error) error = write_file(path, *png);
    TextObject result{{"ok", error ? "false" : "true"}, {"path", path}};
    if (error) result["err"] = *error;
    return resolve_reply(result);
}

void bind_pictures(webview_t w, const std::string& dir, const std::string& page_origin) {
    bind_call(w, "sfSavePicture", page_origin, [dir](std::string_view args_json) { return save_picture(dir, args_json); });
}
