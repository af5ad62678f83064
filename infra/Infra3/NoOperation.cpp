#include "Infra3/NoOperation.h"

namespace Vornex {
namespace Infra {

void noOperation() {}

}  // namespace Infra
}  // namespace Vornex
