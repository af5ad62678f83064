// noOperation: the library's one empty function, for empty virtual
// operations and for callbacks that must not be empty but have nothing to do.
//
//   Vornex::Utils::TDelegate<void()> idle = Vornex::Utils::TDelegate<void()>::fromFunction(&noOperation);
#pragma once

namespace Vornex {
namespace Infra {

void noOperation();

}  // namespace Infra
}  // namespace Vornex
