// A classroom message channel played by the client tests' fake server: its
// log-in reply carries whatever parameters a test writes, so that the
// console's and the student program's log-in can be shown replies that the
// server program never sends (wrong shapes, audio keys, other refusals).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "FakeServer.h"
#include "HxList.h"
#include "HxParams.h"
#include "HxVariant.h"

namespace lumora::test {

/// The run identifier and the audio key of the fake replies.
constexpr const char* kFakeUid = "0123456789ABCDEF0123456789ABCDEF";
constexpr const char* kFakeAudioKey = "FEDCBA9876543210FEDCBA9876543210";

/// A message channel that answers a log-in with the parameters fill writes,
/// or refuses it with code and text when code is not 0.
inline testing_client::FakeBehaviour MessageChannel(std::function<void(hx::ThxParams&)> fill, int32_t code = 0,
                                                    const std::string& text = std::string()) {
  testing_client::FakeBehaviour behaviour;
  behaviour.Custom = [fill, code, text](testing_client::FakeConn& conn, hx::TmList& request) {
    if (request.GetStringByName("TYPE", "") != "LOGIN") return false;
    auto reply = testing_client::Reply(request.GetIntegerByName("ID", 0), code == 0);
    if (code != 0) {
      reply->AddString("MSG", text);
      reply->AddInteger("ERRCODE", code);
      conn.SendList(*reply);
      return true;
    }
    reply->AddString("BANNER", "");
    reply->AddString("DATEFORMAT", "yyyy-MM-dd");
    hx::ThxParams params;
    fill(params);
    params.SaveToList("DATA", *reply);
    conn.SendList(*reply);
    return true;
  };
  return behaviour;
}

/// The classroom's reply: the run identifier, no picture, "ann" logged in,
/// and the audio key when withKey.
inline void ClassReply(hx::ThxParams& p, bool withKey) {
  p.AddValue("UID", hx::Variant(kFakeUid));
  p.AddValue("PIC", hx::Variant::Null());
  p.AddValue("USERS", hx::Variant("ann\r\n"));
  if (withKey) p.AddValue("AUDIOKEY", hx::Variant(kFakeAudioKey));
}

/// The log-in list that conn received, if any.
inline std::unique_ptr<hx::TmList> LoginOf(testing_client::FakeConn& conn) {
  for (auto& list : conn.Lists())
    if (list->GetStringByName("TYPE", "") == "LOGIN") return std::move(list);
  return nullptr;
}

}  // namespace lumora::test
