// A LAN of network namespaces made for one test: the client's namespace
// holds a bridge with 10.77.0.1/24, and each device namespace is joined to
// it by a veth pair with 10.77.0.(2+i)/24; every namespace has its loopback
// up and a default route on the LAN, so a broadcast to 255.255.255.255
// reaches every device. Everything is removed with the object.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "NetnsHelper.h"

namespace clienttest {

class LanLab {
 public:
  static constexpr const char* kClientIp = "10.77.0.1";

  static bool available() { return nettest::Netns::available(); }

  explicit LanLab(int devices) {
    m_ok = m_client.ok() &&
           m_client.exec("ip link add vxbr type bridge") &&
           m_client.exec("ip addr add 10.77.0.1/24 dev vxbr") &&
           m_client.exec("ip link set vxbr up") &&
           m_client.exec("ip route add default dev vxbr");
    for (int i = 0; m_ok && i < devices; ++i) {
      m_devices.emplace_back(new nettest::Netns);
      nettest::Netns& device = *m_devices.back();
      std::string port = "vxp" + std::to_string(i);
      std::string ip = "10.77.0." + std::to_string(2 + i) + "/24";
      m_ok = device.ok() &&
             m_client.exec("ip link add " + port + " type veth peer name eth0 netns " +
                           device.name()) &&
             m_client.exec("ip link set " + port + " master vxbr") &&
             m_client.exec("ip link set " + port + " up") &&
             device.exec("ip addr add " + ip + " dev eth0") && device.exec("ip link set eth0 up") &&
             device.exec("ip route add default dev eth0");
    }
  }

  bool ok() const { return m_ok; }
  nettest::Netns& client() { return m_client; }
  nettest::Netns& device(size_t i) { return *m_devices.at(i); }

 private:
  nettest::Netns m_client;
  std::vector<std::unique_ptr<nettest::Netns>> m_devices;
  bool m_ok = false;
};

}  // namespace clienttest
