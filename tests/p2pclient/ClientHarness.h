// Pieces shared by the P2P client tests: an owner that records the client's
// notifications, a client held for one test, the report sink armed to
// collect p2papi records, and a simulated server on a chosen address.
#pragma once

#include <gtest/gtest.h>

#include <json/value.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "Client/ReportRecords.h"
#include "LogCapture.h"
#include "P2PSDK/P2PClient.h"
#include "SimHarness.h"

namespace clienttest {

class RecordingOwner : public Vornex::Tou::INotify {
 public:
  void onEvent(int type) override { events.push_back(type); }
  void onResponse(const Vornex::Tou::SignalResponse& response) override {
    responses.push_back(response);
  }
  std::vector<int> events;
  std::vector<Vornex::Tou::SignalResponse> responses;
};

// The errCode texts of the p2papi reports made while it is armed.
class ApiReports {
 public:
  ApiReports() {
    codes().clear();
    Vornex::Tou::setReportSinkForTest(
        true, false, Vornex::Tou::ReportValueCallback::fromFunction(&record),
        Vornex::Tou::ReportTextCallback(), Vornex::Tou::ReportTextCallback());
  }
  ~ApiReports() {
    Vornex::Tou::setReportSinkForTest(false, false, Vornex::Tou::ReportValueCallback(),
                                      Vornex::Tou::ReportTextCallback(),
                                      Vornex::Tou::ReportTextCallback());
  }
  std::vector<std::string> taken() {
    std::lock_guard<std::mutex> guard(lock());
    return codes();
  }

 private:
  static void record(const Json::Value& report) {
    std::lock_guard<std::mutex> guard(lock());
    codes().push_back(report["log"]["api"].asString() + ":" + report["log"]["errCode"].asString());
  }
  static std::mutex& lock() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::string>& codes() {
    static std::vector<std::string> c;
    return c;
  }
};

// A client of the test owner, released at the end of the test.
class ClientFixture : public harness::SimFixture {
 protected:
  // The recorder exists before any client ends, so that it outlives the
  // line the udp client thread writes at exit.
  void SetUp() override { LogCapture early; }
  void TearDown() override {
    if (client) client->release();
  }
  void makeClient(int dialect = 0) {
    client = Vornex::Tou::createP2PClient(&owner, dialect);
    ASSERT_NE(nullptr, client);
  }
  RecordingOwner owner;
  Vornex::Tou::IP2PClient* client = nullptr;
};

}  // namespace clienttest
