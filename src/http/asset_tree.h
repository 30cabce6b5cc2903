// The asset tree and its answers: which status, headers and body a request
// for a path of the in-memory tree gets, with no connection in sight.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "assets.h"

// What an answer depends on, taken from a request.
struct AssetRequest {
    std::string_view method;
    std::string_view path;      // percent-decoded; "" when the target named none
    std::string_view query;     // as sent
    std::string_view range;     // the first Range header, "" when there is none
    std::string_view if_range;  // the first If-Range header, "" when there is none
};

// Text of an answer: shared with the tree, which outlives every answer, or
// made for this answer alone and owned by it.
class AnswerText {
public:
    AnswerText() = default;
    AnswerText(std::string_view shared) : shared_(shared) {}
    AnswerText(std::string owned) : owned_(std::move(owned)), owns_(true) {}
    std::string_view view() const { return owns_ ? std::string_view(owned_) : shared_; }
    bool empty() const { return view().empty(); }

private:
    std::string_view shared_;
    std::string owned_;
    bool owns_ = false;
};

struct Answer {
    int status = 200;
    AnswerText type;  // Content-Type; empty for none
    std::string location;
    std::string content_range;
    bool accept_ranges = false;
    bool nosniff = false;  // X-Content-Type-Options: nosniff
    AnswerText body;       // the bytes answered to GET; HEAD gets the same headers without them
};

class AssetTree {
public:
    // The files laid into the program (their bytes are not copied); every
    // folder on their paths exists, the root included.
    explicit AssetTree(std::span<const EmbeddedFile> files);

    // Answers one request; the first step that applies decides.
    Answer answer(const AssetRequest& request) const;

private:
    struct Entry {
        bool folder = false;
        std::string_view data;         // a file's bytes
        std::string_view type;         // a file's content type
        const Entry* index = nullptr;  // a folder's index.html file, if it has one
        std::string listing;           // the page listing a folder without index.html
    };
    struct KeyHash {
        using is_transparent = void;
        size_t operator()(std::string_view key) const { return std::hash<std::string_view>()(key); }
    };

    Answer serve(const AssetRequest& request, std::string_view name) const;
    static Answer send_file(const AssetRequest& request, const Entry& file);

    std::unordered_map<std::string, Entry, KeyHash, std::equal_to<>> entries_;
};
