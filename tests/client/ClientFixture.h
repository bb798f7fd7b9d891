// The fixture of the client tests: a message loop on the test thread (the
// main thread), a fake server, and requests with their engines.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ClientNative.h"
#include "EpollLoop.h"
#include "FakeServer.h"
#include "HxRequest.h"

namespace testing_client {

/// A request with its own engine; the request goes first when destroyed.
struct Client {
  std::unique_ptr<hx::TClientNative> engine = std::make_unique<hx::TClientNative>();
  std::unique_ptr<hx::TRequest> request = std::make_unique<hx::TRequest>();

  Client() { request->SetClientEngine(engine.get()); }
  ~Client() {
    request.reset();
    engine.reset();
  }
  hx::TRequest* operator->() { return request.get(); }
  hx::TRequest& operator*() { return *request; }
};

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    loop = std::make_unique<hx::EpollLoop>();
    server = std::make_unique<FakeServer>();
  }
  void TearDown() override {
    clients.clear();
    server.reset();
    loop.reset();
  }

  /// A request set up for the fake server (not yet connected).
  Client& NewClient(const std::string& user = "alice", const std::string& password = "secret") {
    clients.push_back(std::make_unique<Client>());
    Client& c = *clients.back();
    c->ConnectProp().SetHost("127.0.0.1");
    c->ConnectProp().SetPort(server->Port());
    c->ConnectProp().SetUserName(user);
    c->ConnectProp().SetPassword(password);
    return c;
  }

  /// A request that is connected and logged in.
  Client& Connected(const std::string& user = "alice") {
    Client& c = NewClient(user);
    EXPECT_TRUE(c->Connect(true));
    return c;
  }

  std::unique_ptr<hx::EpollLoop> loop;
  std::unique_ptr<FakeServer> server;
  std::vector<std::unique_ptr<Client>> clients;
};

}  // namespace testing_client
