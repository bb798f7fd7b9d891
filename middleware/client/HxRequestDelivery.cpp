// The request's inbound path: every packet the engine has cut is processed
// as a unit of work under the request's thread model — pongs are recognised,
// everything else is decoded and dispatched by its "TYPE" to the request's
// events, or matched as the reply the request is waiting for. Also the send
// step of the outgoing queue.
#include <exception>
#include <string>

#include "HxClientEngine.h"
#include "HxPacket.h"
#include "HxRequest.h"
#include "MsgInQueue.h"
#include "ThreadTimeOut.h"
#include "ThreadWork.h"

namespace hx {

void TSocketRequest::QueuePacket(std::unique_ptr<TgStream> packet) {
  std::shared_ptr<TThreadedWork> work = WorkManager();
  if (!work || !packet) return;
  // The unit owns the packet: it is freed after processing, or when a
  // stopped manager drops the unit.
  work->ThrowWork(this, Variant(), true, TWorkObject(packet.release()),
                  [this](THXThread* thread, Variant&, const TWorkObject& obj) {
                    if (TgStream* stream = obj.As<TgStream>()) ProcessPacket(thread, *stream);
                  });
}

void TSocketRequest::ProcessPacket(THXThread* thread, TgStream& packet) {
  packet.SetPosition(0);
  // Pongs are only looked for while pinging; otherwise a pong-shaped packet
  // goes to the list loader like any other.
  if (PingInterval() > 0) {
    int32_t version = 0;
    if (IsPongPacket(packet, version)) {
      std::shared_ptr<TTimeOutThread> timeOut;
      {
        std::lock_guard lock(FWorkLock);
        timeOut = FPingTimeOut;
      }
      if (timeOut) timeOut->Reset();
      if (OnPong) {
        try {
          OnPong(this, version);
        } catch (...) {
        }
      }
      return;
    }
  }
  packet.SetPosition(0);
  std::unique_ptr<TmList> message = NewList();
  // One budget for everything built from this packet: its items, then the
  // values that dispatch decodes from them.
  THxDecodeBudget budget;
  bool loaded = false;
  try {
    loaded = message->LoadFromStream(packet, &budget);
  } catch (const EDecodeLimitError& e) {
    RefuseReceived(kDecodeLimitErrorCode, "ProcessPacket", e.what());
    return;
  } catch (...) {
    loaded = false;
  }
  // An undecodable packet is dropped without a report.
  if (!loaded) return;
  try {
    Dispatch(*message, thread, budget);
  } catch (const std::exception& e) {
    if (HasOption(doShowDlgOnFailRequest)) ShowErrorBox(std::string("Processing error : ") + e.what());
  } catch (...) {
    if (HasOption(doShowDlgOnFailRequest)) ShowErrorBox("Processing error : ");
  }
}

bool TSocketRequest::DecodeReceived(const TmList& message, std::string_view name, THxDecodeBudget& budget,
                                    Variant& value) {
  try {
    value = message.GetVariantByName(name, Variant::Null(), budget);
    return true;
  } catch (const EDecodeLimitError& e) {
    RefuseReceived(kDecodeLimitErrorCode, "ProcessPacket", e.what());
    return false;
  }
}

void TSocketRequest::Dispatch(TmList& message, THXThread* thread, THxDecodeBudget& budget) {
  // "TYPE" is compared exactly: "broadcast" is not a user message.
  const std::string type = message.GetStringByName("TYPE", "");
  // The values are decoded before a handler runs, so that a message over the
  // decoding budget reaches none: it closes the connection instead.
  if (type == "BROADCAST") {
    if (OnReceiveMsg) {
      Variant data, extra;
      if (!DecodeReceived(message, "DATA", budget, data) || !DecodeReceived(message, "DATAEX", budget, extra)) return;
      OnReceiveMsg(this, thread, message.GetStringByName("SENDER", ""), message.GetIntegerByName("COUNTER", 0),
                   message.GetStringByName("COMMAND", ""), data, extra);
    }
    return;
  }
  if (type == "WAMSG") {
    Variant result = Variant::Null();
    if (OnReceiveWaitMsg) {
      Variant data;
      if (!DecodeReceived(message, "DATA", budget, data)) return;
      try {
        OnReceiveWaitMsg(this, thread, message.GetStringByName("SENDER", ""), message.GetStringByName("COMMAND", ""),
                         data, result);
      } catch (...) {
        // The asker still gets its answer (Null) instead of running into its
        // time limit; the failure is reported as a processing error.
        AnswerQuestion(message, Variant::Null());
        throw;
      }
    }
    AnswerQuestion(message, result);
    return;
  }
  if (type == "SERVERMSG") {
    if (OnReceiveServerMsg) {
      Variant data;
      if (!DecodeReceived(message, "DATA", budget, data)) return;
      OnReceiveServerMsg(this, thread, message.GetStringByName("COMMAND", ""), data);
    }
    return;
  }
  if (type == "@CUSTOM") {
    // The stream's copy of the item's bytes counts like a decoded value.
    const int index = message.Find("DATA");
    if (index >= 0 && message.Items(index).Size > 0) {
      try {
        budget.Charge(0, message.Items(index).Size);
      } catch (const EDecodeLimitError& e) {
        RefuseReceived(kDecodeLimitErrorCode, "ProcessPacket", e.what());
        return;
      }
    }
    auto stream = std::make_unique<TMemoryStream>();
    message.GetStreamByName("DATA", *stream);
    stream->SetPosition(0);
    // A handler that moves the stream out keeps it; otherwise it is freed here.
    if (OnReceiveCustomStream) OnReceiveCustomStream(this, message.GetStringByName("COMMAND", ""), stream);
    return;
  }
  // Anything else is a reply: it completes the waiting request when its "ID"
  // is the one pending, and is ignored otherwise (a reply that came after its
  // request timed out, or one nobody asked for).
  const int32_t id = message.GetIntegerByName("ID", 0);
  bool matched = false;
  {
    std::lock_guard pending(FPendingLock);
    if (FPendingID > 0 && id == FPendingID) {
      FReplyList.Clear();
      TmList::MoveItems(message, FReplyList);
      FPendingID = 0;
      matched = true;
    }
  }
  if (matched) FWaiter->Signal("", 0);
}

void TSocketRequest::AnswerQuestion(const TmList& question, const Variant& result) {
  // The answer carries the question's identifier back to the asker.
  int32_t id = FLastID.load();
  if (question.Find("ID") >= 0) {
    id = question.GetIntegerByName("ID", 0);
    FLastID.store(id);
  }
  // A list of its own: the answer may be sent from a worker thread while the
  // application builds a request in the shared outgoing list.
  std::unique_ptr<TmList> answer = NewList();
  answer->AddString("USERS", question.GetStringByName("SENDER", ""));
  answer->AddInteger("ID", id);
  answer->AddString("TYPE", "WARMSG");
  answer->AddVariant("DATA", result);
  Send(*answer);
}

void TSocketRequest::SendQueued(const TMsgInQueue& item) {
  if (!GetConnected()) return;
  std::unique_ptr<TmList> list = NewList();
  list->AddInteger("ID", NextID());
  list->AddByte("NORESULT", 1);
  list->AddString("SENDER", FConnectProp.UserName());
  list->AddString("COMMAND", item.Command);
  list->AddString("TYPE", item.Kind == TMsgInQueue::mkUserMsg ? "BROADCAST" : "CLIENTMSG");
  list->AddString("USERS", item.Kind == TMsgInQueue::mkUserMsg ? item.Users : std::string());
  if (!item.Data.IsNull()) list->AddVariant("DATA", item.Data);
  // Written without Send's automatic connect: the queue only serves an
  // established connection, and its worker must never wait for the connect
  // lock that a disconnect holds while it stops this worker.
  TgStream packet;
  list->SaveToStream(packet);
  WritePacket(packet);
}

}  // namespace hx
