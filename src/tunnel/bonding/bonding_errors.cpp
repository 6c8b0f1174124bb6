#include "tunnel/bonding/bonding_errors.hpp"

#include <string>

namespace pellora::bonding {
namespace {

class BondingCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "bonding"; }
    std::string message(int code) const override {
        switch (static_cast<BondingError>(code)) {
            case BondingError::NoActiveChannels: return "No active bonding channels available";
            case BondingError::BufferTooSmall: return "Buffer too small for payload";
        }
        return "Bonding error";
    }
};

}  // namespace

const std::error_category& bonding_category() noexcept {
    static const BondingCategory category;
    return category;
}

}  // namespace pellora::bonding
