/*
 * Turns one call from the page into a PNG file on disk. save_picture decodes the arguments, then
 * checks the name and the data before it touches the folder, so a refused call leaves nothing
 * behind. Malformed input is rejected, while a missing folder or a failed write resolves with ok
 * "false" and the reason in err.
 */
#include "pictures.h"

#include <cerrno>
#include <fstream>
#include <regex>

#include "base64.h"
#include "files.h"

namespace {

const TextRecord kPictureArgs{"PictureArgs", {"Name", "Data"}};
// The first character cannot be a dot and no separator is allowed, so the file stays directly
// inside the folder: "a.b.png" passes, ".png" and "../a.png" do not.
const std::regex kPictureName("[A-Za-z0-9_-][A-Za-z0-9_.-]{0,100}\\.png");
constexpr std::string_view kPngSignature("\x89PNG\r\n\x1a\n", 8);

std::optional<std::string> write_file(const std::string& path, const std::string& bytes) {
    std::ofstream file(upath(path), std::ios::binary | std::ios::trunc);
    if (file) file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closing flushes what is still buffered, so a full disk may show only here; the stream is
    // therefore tested again afterwards.
    if (file) file.close();
    if (!file) return path_error("write", path, errno ? errno : EIO);
    return std::nullopt;
}

}  // namespace

std::string screenshots_dir(const std::string& pictures) {
    if (pictures.empty()) return "";
    return ustr((upath(pictures) / "StonefoldLite").lexically_normal());
}

CallReply save_picture(const std::string& dir, std::string_view args_json) {
    DecodedArgs args = decode_args(args_json, kPictureArgs);
    if (args.rejection) return reject_reply(*args.rejection);
    const std::string& name = args.values[0];
    if (!std::regex_match(name, kPictureName)) return reject_reply("invalid picture name \"" + name + "\"");
    // Canvas data URLs carry padded base64: the same decoder as the world
    // calls', which refuses anything else.
    std::optional<std::string> png = base64_decode(args.values[1]);
    // Data shorter than eight bytes gives a shorter view and so fails the comparison too.
    if (!png || std::string_view(*png).substr(0, kPngSignature.size()) != kPngSignature)
        return reject_reply("the picture is not a PNG in base64");
    if (dir.empty()) return resolve_reply({{"ok", "false"}, {"path", name}, {"err", "save " + name + ": the system names no pictures folder"}});
    const std::string path = ustr(upath(dir) / upath(name));
    std::optional<std::string> error = make_dir_all(dir);
    if (!error) error = write_file(path, *png);
    TextObject result{{"ok", error ? "false" : "true"}, {"path", path}};
    if (error) result["err"] = *error;
    return resolve_reply(result);
}

void bind_pictures(webview_t w, const std::string& dir, const std::string& page_origin) {
    bind_call(w, "sfSavePicture", page_origin, [dir](std::string_view args_json) { return save_picture(dir, args_json); });
}
