#include "asset_tree.h"

#include <map>
#include <set>

#include "byte_ranges.h"
#include "content_type.h"
#include "url_path.h"

namespace {

struct Child {
    std::string name;
    bool folder;
    bool operator<(const Child& other) const { return name < other.name; }
};
using Folders = std::map<std::string, std::set<Child>, std::less<>>;

// Records every folder above `path` with the child on the way down.
void add_to_folders(std::string_view path, Folders& folders) {
    size_t begin = 0;
    for (size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', begin)) {
        folders[std::string(path.substr(0, begin ? begin - 1 : 0))].insert({std::string(path.substr(begin, slash - begin)), true});
        begin = slash + 1;
    }
    folders[std::string(path.substr(0, begin ? begin - 1 : 0))].insert({std::string(path.substr(begin)), false});
}

// One link per entry, in byte order of the names; a folder's name is shown
// with a trailing "/".
std::string listing_page(const std::set<Child>& children) {
    std::string page = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
    for (const auto& child : children) {
        const std::string shown = child.folder ? child.name + "/" : child.name;
        // A name with a colon would read as a URL scheme without the "./".
        const std::string href = (shown.find(':') != std::string::npos ? "./" : "") + escape_path(shown);
        page += "<a href=\"" + escape_html(href) + "\">" + escape_html(shown) + "</a>\n";
    }
    page += "</pre>\n";
    return page;
}

void with_query(std::string& location, std::string_view query) {
    if (query.empty()) return;
    location += '?';
    location += escape_query(query);
}

// A redirect to a path relative to the request's own.
Answer local_redirect(std::string location, std::string_view query) {
    Answer answer;
    answer.status = 301;
    with_query(location, query);
    answer.location = std::move(location);
    return answer;
}

// The router's redirect to the canonical path, with a short note for clients
// that do not follow redirects by themselves (its link holds the query as
// sent).
Answer canonical_redirect(const AssetRequest& request, const std::string& path) {
    Answer answer = local_redirect(escape_path(path), request.query);
    if (request.method == "GET" || request.method == "HEAD") {
        std::string link = escape_path(path);
        if (!request.query.empty()) link.append("?").append(request.query);
        answer.type = html_type;
        answer.body = "<a href=\"" + escape_html(link) + "\">Moved Permanently</a>.\n\n";
    }
    return answer;
}

Answer plain_error(int status, std::string_view text) {
    Answer answer;
    answer.status = status;
    answer.type = text_type;
    answer.nosniff = true;
    answer.body = text;
    return answer;
}

}  // namespace

AssetTree::AssetTree(std::span<const EmbeddedFile> files) {
    Folders folders;
    folders[""];  // the root exists even over an empty tree
    for (const auto& file : files) {
        Entry& entry = entries_[std::string(file.path)];
        entry.data = file.data;
        entry.type = content_type_of(file.path, file.data);
        add_to_folders(file.path, folders);
    }
    for (auto& [folder, names] : folders) {
        auto [place, added] = entries_.try_emplace(folder);
        if (!added) continue;  // a file of the same name wins
        Entry& entry = place->second;
        entry.folder = true;
        const auto index = entries_.find(folder.empty() ? "index.html" : folder + "/index.html");
        if (index != entries_.end() && !index->second.folder) {
            entry.index = &index->second;
        } else {
            entry.listing = listing_page(names);
        }
    }
}

Answer AssetTree::answer(const AssetRequest& request) const {
    // A CONNECT target is taken as it stands: it is not a path that could be
    // put into canonical form.
    if (request.method == "CONNECT") {
        if (!request.path.starts_with('/')) return plain_error(404, "404 page not found");
    } else if (const std::string canonical = clean_path(request.path); canonical != request.path) {
        return canonical_redirect(request, canonical);
    }
    return serve(request, clean_name(request.path));
}

Answer AssetTree::serve(const AssetRequest& request, std::string_view name) const {
    const std::string_view path = request.path;
    if (path.ends_with("/index.html")) return local_redirect("./", request.query);
    const auto found = entries_.find(name.substr(1));
    if (found == entries_.end()) return plain_error(404, "404 page not found");
    const Entry& entry = found->second;
    const bool slash = path.ends_with('/');
    if (entry.folder && !slash) return local_redirect(escape_path(last_segment(path)) + "/", request.query);
    if (!entry.folder && slash) return local_redirect(std::string("../").append(escape_path(last_segment(path))), request.query);
    if (!entry.folder) return send_file(request, entry);
    if (entry.index) return send_file(request, *entry.index);
    Answer answer;
    answer.type = html_type;
    answer.body = std::string_view(entry.listing);
    return answer;
}

Answer AssetTree::send_file(const AssetRequest& request, const Entry& file) {
    using Kind = RangeRequest::Kind;
    const size_t size = file.data.size();
    // No validator could ever match an If-Range, so it always asks for the
    // whole file.
    const auto ranges = request.if_range.empty() ? read_ranges(request.range, size) : RangeRequest{Kind::whole, {}};
    Answer answer;
    switch (ranges.kind) {
    case Kind::malformed: return plain_error(416, "invalid range");
    case Kind::unsatisfiable:
        answer = plain_error(416, "invalid range: failed to overlap");
        answer.content_range = "bytes */" + std::to_string(size);
        return answer;
    case Kind::whole:
        answer.type = file.type;
        answer.body = file.data;
        break;
    case Kind::parts:
        answer.status = 206;
        if (ranges.parts.size() == 1) {
            const auto& part = ranges.parts.front();
            answer.type = file.type;
            answer.content_range = content_range(part, size);
            answer.body = file.data.substr(part.start, part.length);
        } else {
            const std::string boundary = random_boundary();
            answer.type = "multipart/byteranges; boundary=" + boundary;
            answer.body = multipart_body(file.data, ranges.parts, file.type, boundary);
        }
        break;
    }
    answer.accept_ranges = true;
    return answer;
}
