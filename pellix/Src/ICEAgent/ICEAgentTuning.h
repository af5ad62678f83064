// Process-wide tuning values of the ICE agents. Each setter stores and returns
// the value; agents read them when they are constructed.
#pragma once

namespace Vornex {
namespace DAZEzaruz {

unsigned setIceOldFlowPortCount(unsigned count);   // basic-flow guesses, 16
unsigned setIceRandomPortCount(unsigned count);    // cone-vs-symmetric random guesses, 2400
unsigned setIceExtraSocketCount(unsigned count);   // symmetric-vs-cone sockets, 200
unsigned setIceSymmSocketCount(unsigned count);    // symmetric-vs-symmetric sockets, 16

unsigned getIceExtraSocketCount();
unsigned getIceBindPortMin();                      // 10000
unsigned getIceBindPortMax();                      // 20000

}  // namespace DAZEzaruz
}  // namespace Vornex
