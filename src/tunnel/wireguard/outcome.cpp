#include "tunnel/wireguard/outcome.hpp"

namespace pellora::wireguard {

std::string_view error_kind_name(ErrorKind kind) {
    switch (kind) {
    case ErrorKind::InvalidPacket: return "InvalidPacket";
    case ErrorKind::InvalidMac: return "InvalidMac";
    case ErrorKind::InvalidAeadTag: return "InvalidAeadTag";
    case ErrorKind::InvalidTai64nTimestamp: return "InvalidTai64nTimestamp";
    case ErrorKind::WrongKey: return "WrongKey";
    case ErrorKind::WrongIndex: return "WrongIndex";
    case ErrorKind::DuplicateCounter: return "DuplicateCounter";
    case ErrorKind::NoCurrentSession: return "NoCurrentSession";
    case ErrorKind::ConnectionExpired: return "ConnectionExpired";
    case ErrorKind::DestinationBufferTooSmall: return "DestinationBufferTooSmall";
    case ErrorKind::InvalidKey: return "InvalidKey";
    case ErrorKind::UnderLoad: return "UnderLoad";
    }
    return "Unknown";
}

}  // namespace pellora::wireguard
