#include "ui/app_context.h"

namespace ondrel {

AppContext::AppContext(HostServices& host, std::unique_ptr<SecureStore> secureStore,
                       QObject* parent)
    : QObject(parent), _host(host), _secureStore(std::move(secureStore)),
      _appState(std::make_unique<AppState>(host, *_secureStore)) {}

AppContext::~AppContext() = default;

} // namespace ondrel
