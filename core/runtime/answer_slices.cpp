/*
 * Checks a JSON answer once and keeps it as one string plus offsets into it, so that writing it
 * again copies pieces of the text instead of building values. Reading sorts the members by
 * unescaped key and drops repeats; lookup and writing both rely on that order. An added member is
 * only noted at first and is merged into its sorted place each time the answer is written.
 */
#include "core/runtime/answer_slices.hpp"

#include <algorithm>
#include <limits>

namespace ternivaldo::runtime {

namespace {

constexpr std::string_view kRawKey = "raw";

}  // namespace

std::expected<AnswerSlices, common::JsonError> AnswerSlices::read(std::string text) {
    // Slices hold 32-bit offsets, so a longer text could not be addressed.
    if (text.size() > std::numeric_limits<std::uint32_t>::max())
        return std::unexpected(common::JsonError{.kind = common::JsonErrorKind::data, .message = "answer too large"});
    AnswerSlices answer;
    answer.text_ = std::move(text);
    // Taken from the stored string, not the parameter: slice_of subtracts pointers, so each part
    // must lie in this same buffer. Offsets, unlike views, also stay right when the answer is
    // moved out.
    const std::string_view whole(answer.text_);
    const auto slice_of = [&](std::string_view part) {
        return Slice{static_cast<std::uint32_t>(part.data() - whole.data()), static_cast<std::uint32_t>(part.size())};
    };
    common::JsonCursor c(whole);
    if (c.peek() == common::JsonToken::object) {
        c.begin_object();
        while (auto key = c.next_key_text()) {
            const std::string_view value = c.read_text();
            if (c.failed()) break;
            answer.members_.push_back({slice_of(*key), slice_of(value)});
        }
    } else {
        const std::string_view value = c.read_text();
        if (!c.failed()) answer.raw_ = slice_of(value);
    }
    c.finish();
    if (c.failed()) return std::unexpected(c.take_error());

    auto& members = answer.members_;
    // Two scratch strings, because both unescaped keys are alive during one comparison.
    std::string left, right;
    std::ranges::stable_sort(members, [&](const Member& a, const Member& b) {
        return answer.key_of(a, left) < answer.key_of(b, right);
    });
    // Of equal keys, the last in the text holds.
    auto kept = members.begin();
    // The stable sort left equal keys in text order, so a member followed by its equal is skipped:
    // a:1, b:2, a:3 sorts to a:1, a:3, b:2 and leaves a:3, b:2. Keys spelled differently but equal
    // once unescaped count as repeats too.
    for (auto it = members.begin(); it != members.end(); ++it) {
        const auto next = std::next(it);
        if (next != members.end() && answer.key_of(*it, left) == answer.key_of(*next, right)) continue;
        *kept++ = *it;
    }
    members.erase(kept, members.end());
    return answer;
}

// The result points into the text or into `scratch`, so it holds only until that scratch is used
// again.
std::string_view AnswerSlices::key_of(const Member& m, std::string& scratch) const {
    const std::string_view quoted = view(m.key);
    const std::string_view inner = quoted.substr(1, quoted.size() - 2);
    if (inner.find('\\') == std::string_view::npos) return inner;
    common::JsonCursor c(quoted);
    scratch = c.read_string();
    return scratch;
}

std::optional<std::string_view> AnswerSlices::member(std::string_view key) const {
    std::string scratch;
    const auto it = std::ranges::lower_bound(members_, key, {}, [&](const Member& m) { return key_of(m, scratch); });
    if (it == members_.end() || key_of(*it, scratch) != key) return std::nullopt;
    return view(it->value);
}

void AnswerSlices::add(std::string_view key, SliceWriter writer, std::string_view source) {
    // Only views are stored, so key and source must outlive the last write; a second call replaces
    // the first.
    added_ = Added{key, writer, source};
}

std::size_t AnswerSlices::size_bound() const {
    // The added member writes its source at most once more, and a little around it.
    return text_.size() + kRawKey.size() + 16 + (added_ ? added_->key.size() + added_->source.size() + 16 : 0);
}

void AnswerSlices::write_added(std::string& out) const {
    out.push_back('"');
    out.append(added_->key);
    out.append("\":");
    added_->writer(out, added_->source);
}

void AnswerSlices::write(std::string& out) const {
    out.push_back('{');
    bool first = true;
    bool added_written = !added_;
    const auto separate = [&] {
        if (!first) out.push_back(',');
        first = false;
    };
    // The added member goes in its place among the sorted keys.
    const auto add_before = [&](std::string_view key) {
        // With members "backend" and "usage", an added "text" is passed over at the first and
        // written before the second.
        if (added_written || added_->key > key) return;
        separate();
        write_added(out);
        added_written = true;
    };
    if (raw_) {
        add_before(kRawKey);
        separate();
        out.append("\"raw\":").append(view(*raw_));
    }
    std::string scratch;
    for (const Member& m : members_) {
        add_before(key_of(m, scratch));
        separate();
        out.append(view(m.key)).push_back(':');
        out.append(view(m.value));
    }
    // Reached when the added key sorts after every member, or when there are none.
    if (!added_written) {
        separate();
        write_added(out);
    }
    out.push_back('}');
}

std::string AnswerSlices::text() const {
    std::string out;
    out.reserve(size_bound());
    write(out);
    return out;
}

}  // namespace ternivaldo::runtime
