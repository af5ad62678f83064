#pragma once
#include <cstdint>

namespace Vornex {
namespace DAZEzaruz {

// One piece of a gather send: a data pointer and its length (only the low
// 32 bits of the length are used).
struct IoVec {
    char *data;
    uint64_t len;
};

}  // namespace DAZEzaruz
}  // namespace Vornex
