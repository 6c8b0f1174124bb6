#include "json/writer.hpp"

namespace pellora::json {
namespace {

JsonResult<std::string> dump(const OrderedJson& value, int indent) {
    try {
        return value.dump(indent, ' ', false, OrderedJson::error_handler_t::strict);
    } catch (const OrderedJson::exception& e) {
        return JsonError::because(e.what());
    }
}

}  // namespace

JsonResult<std::string> to_compact_text(const OrderedJson& value) { return dump(value, -1); }

JsonResult<std::string> to_indented_text(const OrderedJson& value) { return dump(value, 2); }

}  // namespace pellora::json
