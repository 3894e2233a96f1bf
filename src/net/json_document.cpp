#include "net/json_document.h"

#include <charconv>
#include <optional>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "net/request_object.h"
#include "text/encoding.h"
#include "text/gbk_text.h"

namespace sonavo::net {
namespace {

// Member order kept, so an object comes back as its text was written.
using Json = nlohmann::ordered_json;

constexpr long kFetchTimeoutMs = 15000;
// Objects and arrays nested deeper than this make the text no document.
constexpr std::size_t kMaxDepth = 512;

// One step of a path: a member name (may be empty: stay where we are) and the array
// positions in brackets behind it, counted from 1.
struct PathStep {
    std::string name; // UTF-8
    std::vector<long> positions;
};

// Splits "//data.tracks[2].title" into steps, walking whole GBK characters so that a
// second byte that looks like '.', '[' or ']' is never taken for one. Null when malformed.
std::optional<std::vector<PathStep>> ParsePath(std::string_view path) {
    if (path.starts_with("//")) path.remove_prefix(2);
    std::vector<PathStep> steps;
    if (path.empty()) return steps;
    PathStep step;
    std::string name;
    std::size_t i = 0;
    const auto finishStep = [&] {
        step.name = text::ToUtf8(name);
        steps.push_back(std::move(step));
        step = PathStep{};
        name.clear();
    };
    while (i < path.size()) {
        const std::size_t length = text::CharLength(path, i);
        const char c = path[i];
        if (length == 1 && c == '.') {
            finishStep();
            ++i;
        } else if (length == 1 && c == '[') {
            const std::size_t close = path.find(']', i + 1);
            if (close == std::string_view::npos) return std::nullopt;
            const std::string_view digits = path.substr(i + 1, close - i - 1);
            long position = 0;
            const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), position);
            if (digits.empty() || error != std::errc() || end != digits.data() + digits.size())
                return std::nullopt;
            step.positions.push_back(position);
            i = close + 1;
            if (i < path.size() && path[i] != '.' && path[i] != '[')
                return std::nullopt; // text after "]" other than the next step
        } else {
            if (!step.positions.empty()) return std::nullopt;
            name.append(path.substr(i, length));
            i += length;
        }
    }
    finishStep();
    return steps;
}

const Json* Find(const Json& root, std::string_view path) {
    const auto steps = ParsePath(path);
    if (!steps) return nullptr;
    const Json* at = &root;
    for (const PathStep& step : *steps) {
        if (!step.name.empty()) {
            if (!at->is_object()) return nullptr;
            const auto member = at->find(step.name);
            if (member == at->end()) return nullptr;
            at = &*member;
        }
        for (const long position : step.positions) {
            if (!at->is_array() || position < 1 || static_cast<std::size_t>(position) > at->size())
                return nullptr;
            at = &(*at)[static_cast<std::size_t>(position - 1)];
        }
    }
    return at;
}

// Builds the document from parser events, like the library's own builder, except that an
// integer too large for 64 bits (a track id, say) keeps its digits as text: stored as a
// double it would come back rounded. Only its text is ever read.
class DocumentBuilder {
  public:
    explicit DocumentBuilder(Json& root) : root_(root) {}

    bool null() { return Add(nullptr); }
    bool boolean(bool value) { return Add(value); }
    bool number_integer(Json::number_integer_t value) { return Add(value); }
    bool number_unsigned(Json::number_unsigned_t value) { return Add(value); }
    bool number_float(Json::number_float_t value, const std::string& literal) {
        if (literal.find_first_of(".eE") == std::string::npos) return Add(literal);
        return Add(value);
    }
    bool string(std::string& value) { return Add(std::move(value)); }
    bool binary(Json::binary_t& value) { return Add(Json::binary(std::move(value))); }
    bool start_object(std::size_t) { return Open(Json::value_t::object); }
    bool key(std::string& name) {
        member_ = &(*open_.back())[name];
        return true;
    }
    bool end_object() { return Close(); }
    bool start_array(std::size_t) { return Open(Json::value_t::array); }
    bool end_array() { return Close(); }
    bool parse_error(std::size_t, const std::string&, const Json::exception&) { return false; }

  private:
    // Puts the value where the parser stands: the root, the next array element or the
    // member whose key came last. Pointers to open containers stay valid: a container only
    // grows while it is the innermost open one.
    template <class Value> Json* Place(Value&& value) {
        if (open_.empty()) {
            root_ = Json(std::forward<Value>(value));
            return &root_;
        }
        Json* container = open_.back();
        if (container->is_array()) {
            container->emplace_back(std::forward<Value>(value));
            return &container->back();
        }
        *member_ = Json(std::forward<Value>(value));
        return member_;
    }
    template <class Value> bool Add(Value&& value) {
        Place(std::forward<Value>(value));
        return true;
    }
    bool Open(Json::value_t type) {
        // Deeper than any reply of ours is no document: refused here, nothing later (reading a
        // nested value back as text, say) ever recurses without bound.
        if (open_.size() >= kMaxDepth) return false;
        open_.push_back(Place(type));
        return true;
    }
    bool Close() {
        open_.pop_back();
        return true;
    }

    Json& root_;
    std::vector<Json*> open_;
    Json* member_ = nullptr;
};

// Shortest text that reads back as the same double, in plain decimal digits.
std::string FloatText(double value) {
    char buffer[512];
    const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    return error == std::errc() ? std::string(buffer, end) : std::string();
}

} // namespace

struct JsonDocument::Impl {
    std::optional<Json> root;
};

JsonDocument::JsonDocument() : impl_(std::make_unique<Impl>()) {}

JsonDocument::~JsonDocument() = default;

void JsonDocument::LoadFromUrl(const std::string& address) {
    (void)Load(address); // callers read the document, not why it is empty
}

Status JsonDocument::Load(const std::string& address, std::stop_token stop) {
    impl_->root.reset();
    RequestObject request;
    if (!request.valid()) return MakeFailure(FailureKind::Other, "no HTTP client");
    request.SetTimeouts(kFetchTimeoutMs, kFetchTimeoutMs, kFetchTimeoutMs, kFetchTimeoutMs);
    request.Open("GET", address);
    request.SetStopToken(std::move(stop));
    request.Send({});
    if (const auto& failure = request.TransferFailure()) return *failure;
    const int status = request.Status();
    if (status < 200 || status > 299) return HttpStatusFailure(request);
    LoadFromText(request.ResponseBody());
    if (Empty()) return MakeFailure(FailureKind::BadReply, "the reply is not JSON");
    return Succeeded();
}

void JsonDocument::LoadFromText(const std::string& utf8Json) {
    Json parsed;
    DocumentBuilder builder(parsed);
    if (Json::sax_parse(utf8Json, &builder))
        impl_->root = std::move(parsed);
    else
        impl_->root.reset();
}

std::string JsonDocument::GetText(const std::string& path) const {
    if (!impl_->root) return {};
    const Json* value = Find(*impl_->root, path);
    if (!value) return {};
    switch (value->type()) {
    case Json::value_t::string:
        return text::FromUtf8(value->get_ref<const std::string&>());
    case Json::value_t::number_integer:
        return std::to_string(value->get<std::int64_t>());
    case Json::value_t::number_unsigned:
        return std::to_string(value->get<std::uint64_t>());
    case Json::value_t::number_float:
        return FloatText(value->get<double>());
    case Json::value_t::boolean:
        return value->get<bool>() ? "true" : "false";
    case Json::value_t::object:
    case Json::value_t::array:
        return text::FromUtf8(value->dump(-1, ' ', false, Json::error_handler_t::replace));
    default:
        return {}; // null
    }
}

int JsonDocument::Count(const std::string& path) const {
    if (!impl_->root) return 0;
    const Json* value = Find(*impl_->root, path);
    return value && value->is_array() ? static_cast<int>(value->size()) : 0;
}

bool JsonDocument::Empty() const {
    return !impl_->root.has_value();
}

} // namespace sonavo::net
