#include "state/app_state.hpp"

namespace pellora {

SharedAppState new_shared_state() { return std::make_shared<runtime::AsyncRwLock<AppState>>(); }

}  // namespace pellora
