// A peer's JSON answer handed on as its own text: the object stays whole, its members slices
// of the text in ascending key order (the last of a repeated key kept), with one member added
// and written from a slice. No tree of the answer is built: what a road does not look into is
// only checked, and written as it stands.
//
//   auto answer = AnswerSlices::read(std::move(text));          // fails as the strict reader says
//   if (auto transcript = answer->member("transcript")) ...      // `"hi"`, as in the text
//   answer->add("text", copy_value, *transcript);
//   answer->write(out);                                          // {"backend":...,"text":"hi",...}
#pragma once
#include "core/common/json_reader.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ternivaldo::runtime {

// Writes an added member's value from the slice it is made of.
using SliceWriter = void (*)(std::string& out, std::string_view source);

class AnswerSlices {
public:
    // One JSON value of at most 4 GiB; a value that is no object stands under the key `raw`.
    static std::expected<AnswerSlices, common::JsonError> read(std::string text);

    // A member's value as it stands in the text; none when the key is absent or the answer is
    // no object.
    std::optional<std::string_view> member(std::string_view key) const;
    // Adds the member `key` (absent so far, and a literal that needs no escapes), written by
    // `writer` from `source`, a slice of the text or a literal. One member at most is added.
    void add(std::string_view key, SliceWriter writer, std::string_view source = {});

    // At least what write() appends, for reserving it.
    std::size_t size_bound() const;
    void write(std::string& out) const;
    std::string text() const;

private:
    struct Slice {
        std::uint32_t start = 0;
        std::uint32_t size = 0;
    };
    struct Member {
        Slice key;  // with its quotes, as in the text
        Slice value;
    };
    struct Added {
        std::string_view key;
        SliceWriter writer;
        std::string_view source;
    };

    std::string_view view(Slice slice) const { return std::string_view(text_).substr(slice.start, slice.size); }
    // The member's key unescaped, in `scratch` when it holds escapes.
    std::string_view key_of(const Member& m, std::string& scratch) const;
    void write_added(std::string& out) const;

    std::string text_;
    std::vector<Member> members_;  // sorted by key; empty when the answer is no object
    std::optional<Slice> raw_;     // the whole answer, when it is no object
    std::optional<Added> added_;
};

}  // namespace ternivaldo::runtime
