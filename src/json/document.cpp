#include "json/document.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <list>

namespace pellora::json {

void throw_exception_from_error(const JsonError& error, const boost::source_location&) {
    throw JsonErrorException(error);
}

namespace {

// nlohmann counts the character it stopped at, 1-based, over the whole text.
std::pair<std::size_t, std::size_t> line_and_column(std::string_view text, std::size_t position) {
    const std::size_t index = std::min(position == 0 ? 0 : position - 1, text.size());
    const std::string_view before = text.substr(0, index);
    const std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
    const std::size_t last_newline = before.rfind('\n');
    const std::size_t column = last_newline == std::string_view::npos ? index + 1 : index - last_newline;
    return {line, column};
}

// nlohmann's text without its "[json.exception...] parse error at ...: " prefix and without the
// "last read" excerpt, which would copy a piece of the input (maybe a token) into the message.
std::string syntax_problem(const std::string& what) {
    std::string problem = what;
    if (const auto colon = problem.find(": "); colon != std::string::npos) problem.erase(0, colon + 2);
    if (const auto excerpt = problem.find("; last read:"); excerpt != std::string::npos) problem.erase(excerpt);
    return problem;
}

}  // namespace

// Builds the tree like nlohmann's DOM parser does, except that a repeated key is recorded and
// its later values are parked aside instead of overwriting the first.
class DocumentBuilder final : public nlohmann::json_sax<nlohmann::json> {
public:
    DocumentBuilder(std::string_view text, Document& document) : text_(text), document_(document) {}

    bool null() override { return place(nullptr); }
    bool boolean(bool value) override { return place(value); }
    bool number_integer(number_integer_t value) override { return place(value); }
    bool number_unsigned(number_unsigned_t value) override { return place(value); }
    bool number_float(number_float_t value, const string_t&) override { return place(value); }
    bool string(string_t& value) override { return place(std::move(value)); }
    bool binary(binary_t& value) override { return place(nlohmann::json::binary(std::move(value))); }

    bool start_object(std::size_t) override { return open(nlohmann::json::object()); }
    bool start_array(std::size_t) override { return open(nlohmann::json::array()); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }

    bool key(string_t& key) override {
        const Open& object = open_.back();
        pending_is_repeat_ = object.node->contains(key);
        if (pending_is_repeat_ && !object.discarded) {
            auto& keys = document_.duplicates_[object.node->get_ptr<const nlohmann::json::object_t*>()];
            if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(key);
        }
        pending_key_ = std::move(key);
        return true;
    }

    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) override {
        const auto [line, column] = line_and_column(text_, position);
        error_ = fmt::format("{} at line {} column {}", syntax_problem(ex.what()), line, column);
        return false;
    }

    std::string error() const {
        if (too_deep_) return fmt::format("nesting deeper than {} levels", Document::max_depth);
        return error_;
    }

private:
    struct Open {
        nlohmann::json* node;
        bool discarded;  // inside the value of a repeated key: nothing will read it
    };

    // Puts a value where the parser is and returns where it now lives.
    Open put(nlohmann::json value) {
        if (open_.empty()) {
            document_.root_ = std::move(value);
            return {&document_.root_, false};
        }
        const Open& parent = open_.back();
        if (parent.node->is_array()) {
            parent.node->push_back(std::move(value));
            return {&parent.node->back(), parent.discarded};
        }
        if (pending_is_repeat_) {
            discarded_.push_back(std::move(value));
            return {&discarded_.back(), true};
        }
        nlohmann::json& slot = (*parent.node)[pending_key_];
        slot = std::move(value);
        return {&slot, parent.discarded};
    }

    bool place(nlohmann::json value) {
        put(std::move(value));
        return true;
    }
    bool open(nlohmann::json container) {
        if (open_.size() >= Document::max_depth) {
            too_deep_ = true;
            return false;
        }
        open_.push_back(put(std::move(container)));
        return true;
    }
    bool close() {
        open_.pop_back();
        return true;
    }

    std::string_view text_;
    Document& document_;
    std::vector<Open> open_;
    std::string pending_key_;
    bool pending_is_repeat_ = false;
    std::list<nlohmann::json> discarded_;
    std::string error_;
    bool too_deep_ = false;
};

JsonResult<Document> Document::parse(std::string_view text) {
    Document document{Empty{}};
    DocumentBuilder builder(text, document);
    if (!nlohmann::json::sax_parse(text, &builder, nlohmann::json::input_format_t::json, true, false)) {
        return JsonError::because(builder.error());
    }
    return document;
}

Document Document::take_member(std::string_view key) && {
    Document member{Empty{}};
    if (!root_.is_object()) return member;
    const auto found = root_.find(key);
    if (found == root_.end()) return member;
    // Moving a node keeps its object storage, so the records keyed by it stay true.
    member.root_ = std::move(*found);
    member.duplicates_ = std::move(duplicates_);
    duplicates_.clear();
    root_ = nullptr;
    return member;
}

const std::vector<std::string>& Document::duplicate_keys(const nlohmann::json& object) const {
    static const std::vector<std::string> none;
    const auto* storage = object.get_ptr<const nlohmann::json::object_t*>();
    if (storage == nullptr) return none;
    const auto found = duplicates_.find(storage);
    return found == duplicates_.end() ? none : found->second;
}

}  // namespace pellora::json
