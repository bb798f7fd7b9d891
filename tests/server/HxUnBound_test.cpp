// Unbound streams: the two readers of unframed streams fed piece by piece,
// and servers with UnBoundOptions.Enabled over loopback (the accept-time
// log-in, streams handed to OnReceiveUnBoundStream, the size limit, and
// unbound users kept out of the user list).
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "HxUnBoundReaders.h"
#include "ServerHarness.h"

namespace hx::test {
namespace {

// ---- Readers ------------------------------------------------------------------------

// Feeds pieces to a reader and collects what it hands over.
struct Collector {
  // The constructor replaces the reader's OnPacket callback, so a Collector must be built before
  // the first Feed. Each stream is copied into a std::string of exactly Size() bytes from
  // Memory(), so the collected values do not depend on the reader's later buffers.
  explicit Collector(ThxVirtualReader& reader) : reader(reader) {
    reader.OnPacket = [this](void*, std::unique_ptr<TgStream>& stream) {
      streams.emplace_back(reinterpret_cast<const char*>(stream->Memory()), static_cast<size_t>(stream->Size()));
    };
  }
  /// Feeds every piece; false as soon as the reader refuses one.
  bool Feed(const std::vector<std::string>& pieces) {
    // Stops at the first refused piece, so later pieces are never fed. The tests compare this
    // result with the reader's own Failed() state.
    for (const std::string& piece : pieces)
      if (!reader.Feed(reinterpret_cast<const uint8_t*>(piece.data()), static_cast<int64_t>(piece.size())))
        return false;
    return true;
  }
  ThxVirtualReader& reader;
  // Streams in the order the reader handed them over, each holding its bytes exactly, zero bytes
  // included.
  std::vector<std::string> streams;
};

// A one-character string holding a zero byte. It uses the count constructor because a "\0" literal
// would give an empty std::string.
const std::string kNul(1, '\0');

// Each case lists the marker, the pieces passed to Feed one call each, and the streams expected in
// order. Bytes after the last marker never show up in streams, so "abc\r\nde" yields only
// "abc\r\n". A marker counts only when its bytes arrive in sequence, even across reads: "<E", "O",
// "F>" complete it, but "a<EO" followed by "b" does not.
TEST(EndMarkerReader, CutsAtTheMarkerWhereverTheReadsEnd) {
  struct Case {
    const char* what;
    std::string marker;
    std::vector<std::string> pieces;
    std::vector<std::string> streams;
  } cases[] = {
      {"CRLF inside one read; the rest stays buffered", "\r\n", {"abc\r\nde"}, {"abc\r\n"}},
      {"CR ends one read, LF begins the next", "\r\n", {"abc\r", "\nde"}, {"abc\r\n"}},
      {"marker split over three reads", "<EOF>", {"x<E", "O", "F>y<EOF>"}, {"x<EOF>", "y<EOF>"}},
      {"a partial marker is data", "<EOF>", {"a<EO", "b<EOF>"}, {"a<EOb<EOF>"}},
      {"one-byte marker without the marker: nothing yet", kNul, {"hello", "world"}, {}},
      {"one-byte marker", kNul, {"he", std::string("llo") + kNul + "w" + kNul}, {"hello" + kNul, "w" + kNul}},
      {"several streams in one read", "\r\n", {"a\r\nb\r\nc"}, {"a\r\n", "b\r\n"}},
      {"an empty marker stands for one zero byte", "", {std::string("ab") + kNul}, {"ab" + kNul}},
  };
  // A fresh reader per case, so no pending bytes carry over from one case to the next.
  for (const Case& c : cases) {
    THxEndMarkerReader reader(c.marker);
    Collector out(reader);
    ASSERT_TRUE(out.Feed(c.pieces)) << c.what;
    EXPECT_EQ(out.streams, c.streams) << c.what;
  }
}

// The maximum is 9 with a CRLF marker. "1234567\r\n" is exactly 9 bytes and passes. "12345678\r\n"
// is 10 and fails even though its marker arrives in the same read. "12345" then "678910" reach 11
// bytes with no marker and fail on the second piece.
TEST(EndMarkerReader, AStreamOverTheMaximumBreaksTheReader) {
  struct Case {
    const char* what;
    std::vector<std::string> pieces;
    bool accepted;
    std::vector<std::string> streams;
  } cases[] = {
      {"exactly the maximum, marker included", {"1234567\r\n"}, true, {"1234567\r\n"}},
      {"marker still missing past the maximum", {"12345", "678910"}, false, {}},
      {"the marker arrives one byte too late", {"12345678\r\n"}, false, {}},
      {"each stream is measured on its own", {"12\r\n", "1234567\r\n"}, true, {"12\r\n", "1234567\r\n"}},
  };
  for (const Case& c : cases) {
    THxEndMarkerReader reader("\r\n", 9);
    Collector out(reader);
    // Feed's result and Failed() must agree: once a piece is refused, the reader stays failed.
    EXPECT_EQ(out.Feed(c.pieces), c.accepted) << c.what;
    EXPECT_EQ(reader.Failed(), !c.accepted) << c.what;
    EXPECT_EQ(out.streams, c.streams) << c.what;
  }
  // A broken reader ignores everything afterwards.
  THxEndMarkerReader reader("\r\n", 4);
  Collector out(reader);
  EXPECT_FALSE(out.Feed({"123456"}));
  EXPECT_TRUE(out.Feed({"a\r\n"}));
  EXPECT_TRUE(out.streams.empty());
}

// A header is decimal digits followed by '@', then that many data bytes. For example,
// "2@ab3@cde4@fg" yields "ab" and "cde", while "fg" waits for the two missing bytes of the
// announced 4. Line breaks, a non-number header and a zero length are skipped, not refused.
TEST(SizeTextReader, HandsOverTheAnnouncedBytes) {
  struct Case {
    const char* what;
    std::vector<std::string> pieces;
    std::vector<std::string> streams;
  } cases[] = {
      {"whole", {"5@hello"}, {"hello"}},
      {"split after the third letter", {"5@hel", "lo"}, {"hello"}},
      {"header split across reads", {"1", "2@abcdefghij", "kl"}, {"abcdefghijkl"}},
      {"header and @ in different reads", {"5", "@hello"}, {"hello"}},
      {"two streams and a third begun", {"2@ab3@cde4@fg"}, {"ab", "cde"}},
      {"one byte at a time", {"3", "@", "x", "y", "z"}, {"xyz"}},
      {"line breaks around the digits", {"3@abc\r\n2@de"}, {"abc", "de"}},
      {"a header that is not a number announces nothing", {"x@5@hello"}, {"hello"}},
      {"a zero length announces nothing", {"0@2@ab"}, {"ab"}},
  };
  for (const Case& c : cases) {
    THxSizeTextReader reader;
    Collector out(reader);
    ASSERT_TRUE(out.Feed(c.pieces)) << c.what;
    EXPECT_EQ(out.streams, c.streams) << c.what;
  }
}

// The maximum is 8. "9@" is refused as soon as its header ends, before any data. A 20-digit number
// is refused with no data at all. "123456789" without '@' is refused once the pending header
// exceeds 8 bytes.
TEST(SizeTextReader, RefusesLengthsAndHeadersOverTheMaximum) {
  struct Case {
    const char* what;
    std::vector<std::string> pieces;
    bool accepted;
  } cases[] = {
      {"at the maximum", {"8@12345678"}, true},
      {"announced length over the maximum", {"9@"}, false},
      {"a number beyond 32 bits", {"99999999999999999999@"}, false},
      {"a header without @ that outgrows the maximum", {"12345", "6789"}, false},
  };
  for (const Case& c : cases) {
    THxSizeTextReader reader(8);
    Collector out(reader);
    EXPECT_EQ(out.Feed(c.pieces), c.accepted) << c.what;
  }
}

TEST(SizeTextReader, ReportsProgressWhileCollecting) {
  THxSizeTextReader reader;
  std::vector<std::pair<int64_t, int64_t>> progress;
  // Each report is the count of data bytes collected so far and the announced length.
  reader.OnProgress = [&](int64_t cur, int64_t total) { progress.emplace_back(cur, total); };
  Collector out(reader);
  // Three pieces give exactly three reports: 2, 4 and 6 of 6. No report is made for the header
  // alone, so no 0-of-6 entry appears.
  ASSERT_TRUE(out.Feed({"6@ab", "cd", "ef"}));
  const std::vector<std::pair<int64_t, int64_t>> expected{{2, 6}, {4, 6}, {6, 6}};
  EXPECT_EQ(progress, expected);
}

// ---- Servers with unbound streams -----------------------------------------------------------

class UnBoundServer {
 public:
  // The options are set on the harness's server before any Start, because the setting is read when
  // a connection is accepted.
  explicit UnBoundServer(ThxUnBoundEnd end, ThxUnBoundEOFOption eof = ubfCRLF) {
    ThxUnBoundOptions& options = h.server->UnBoundOptions();
    options.SetEnabled(true);
    options.SetUnBoundEnd(end);
    options.SetEOFOption(eof);
    // The handler may run on a thread other than the test's, so the copy into streams is made
    // under mutex. Streams() takes the same lock and returns a snapshot copy.
    h.server->OnReceiveUnBoundStream = [this](THalvexBase*, ThxUser*, std::unique_ptr<TMemoryStream>& stream) {
      std::lock_guard<std::mutex> lock(mutex);
      streams.emplace_back(reinterpret_cast<const char*>(stream->Memory()), static_cast<size_t>(stream->Size()));
    };
    // Atomic for the same reason; the tests poll it through WaitFor.
    h.server->OnDisconnect = [this](THalvexBase*, ThxUser*) { ++disconnects; };
  }
  std::vector<std::string> Streams() {
    std::lock_guard<std::mutex> lock(mutex);
    return streams;
  }
  // Callers assert this result, so a stream that never arrives fails the test at that point.
  bool WaitStreams(size_t n) {
    return ServerHarness::WaitFor([&] { return Streams().size() >= n; });
  }

  ServerHarness h;
  std::mutex mutex;
  std::vector<std::string> streams;
  std::atomic<int> disconnects{0};
};

// The second stream is split over two sends, "de" and then "f\r\n". This checks that the server
// keeps a connection's partial data between reads.
TEST(UnBound, StreamsReachTheHandlerWithoutParsingOrReply) {
  UnBoundServer s(ubeEOF, ubfCRLF);
  s.h.Start();
  TestClient c(s.h.port);
  c.SendBytes("abc\r\nde", 7);
  ASSERT_TRUE(s.WaitStreams(1));
  c.SendBytes("f\r\n", 3);
  ASSERT_TRUE(s.WaitStreams(2));
  EXPECT_EQ(s.Streams(), (std::vector<std::string>{"abc\r\n", "def\r\n"}));
  // No reply, no ping answer, and the connection stays open.
  EXPECT_TRUE(c.Quiet(300));
  // Unbound users are never listed.
  EXPECT_EQ(s.h.server->GetUserCount(true), 0);
  // A lookup by the empty name also finds nobody, so the unbound connection is not reachable
  // through FindUser.
  EXPECT_EQ(s.h.server->FindUser("", true, nullptr), nullptr);
  c.Close();
  // A user that counted as logged in is reported when it goes.
  EXPECT_TRUE(ServerHarness::WaitFor([&] { return s.disconnects.load() == 1; }));
}

TEST(UnBound, LengthFramingsOverLoopback) {
  {
    // Both text-size streams go out in one 12-byte write and arrive as two streams, with the
    // headers removed.
    UnBoundServer s(ubeStringSize);
    s.h.Start();
    TestClient c(s.h.port);
    c.SendBytes("5@hello3@abc", 12);
    ASSERT_TRUE(s.WaitStreams(2));
    EXPECT_EQ(s.Streams(), (std::vector<std::string>{"hello", "abc"}));
  }
  {
    // The 32-bit length counts itself, and the handler gets it too.
    UnBoundServer s(ubeIntSize);
    s.h.Start();
    TestClient c(s.h.port);
    // Four bytes holding 7 in little-endian order, which is the header's 4 bytes plus the 3 bytes
    // of "xyz". The handler receives the whole 7-byte block.
    const std::string block = std::string("\x07\x00\x00\x00", 4) + "xyz";
    c.SendBytes(block.data(), block.size());
    ASSERT_TRUE(s.WaitStreams(1));
    EXPECT_EQ(s.Streams(), std::vector<std::string>{block});
  }
}

// accept is the answer given by OnUserLogin, and autoLoggedIn is the unbound option. The remaining
// columns give the streams that reach the handler, whether the client sees a close, and how many
// OnDisconnect calls follow.
TEST(UnBound, TheAcceptTimeLogIn) {
  struct Case {
    const char* what;
    bool accept;
    bool autoLoggedIn;
    size_t streamsHandled;
    bool closed;
    int disconnects;
  } cases[] = {
      {"accepted and logged in", true, true, 2, false, 1},
      {"accepted, not logged in: closed after its first stream", true, false, 1, true, 0},
      {"refused: closed before any data is read", false, true, 0, true, 0},
  };
  for (const Case& k : cases) {
    // The streams sent below each end in a lone CR, to match ubfCR.
    UnBoundServer s(ubeEOF, ubfCR);
    s.h.server->UnBoundOptions().SetAutoLoggedin(k.autoLoggedIn);
    std::atomic<int> logins{0};
    std::atomic<bool> emptyCredentials{false};
    // At accept time the handler runs once per connection, with an empty name and password and
    // null parameter lists. emptyCredentials keeps what the call saw.
    s.h.server->OnUserLogin = [&](THalvexBase*, ThxUser*, const std::string& name, const std::string& password,
                                  ThxParams* clientParams, ThxParams* replyParams, bool&, bool& accept) {
      ++logins;
      emptyCredentials = name.empty() && password.empty() && clientParams == nullptr && replyParams == nullptr;
      accept = k.accept;
    };
    s.h.Start();
    {
      TestClient c(s.h.port);
      // Data is sent only in the accepted cases. In the refused case the server closes before
      // reading, so the test only waits for the close.
      if (k.accept) {
        c.SendBytes("one\r", 4);
        ASSERT_TRUE(s.WaitStreams(1)) << k.what;
        // In the not-logged-in case the server may already have closed after the first stream, so
        // this send can throw.
        try {
          c.SendBytes("two\r", 4);
        } catch (const std::exception&) {
          // already closed by the server
        }
      }
      // A long wait where a close is expected, and a short one where the connection must stay
      // open.
      EXPECT_EQ(c.WaitClosed(k.closed ? 10000 : 300), k.closed) << k.what;
    }
    EXPECT_EQ(logins.load(), 1) << k.what;
    EXPECT_TRUE(emptyCredentials.load()) << k.what;
    // Only the logged-in case waits for a second stream, because in the other cases it never
    // comes.
    if (k.streamsHandled == 2) {
      EXPECT_TRUE(s.WaitStreams(2)) << k.what;
    }
    EXPECT_EQ(s.Streams().size(), k.streamsHandled) << k.what;
    // Only the logged-in case expects an OnDisconnect call, which follows once the client's scope
    // above has ended. The exact count is still checked in every case.
    if (k.disconnects > 0) {
      EXPECT_TRUE(ServerHarness::WaitFor([&] { return s.disconnects.load() == k.disconnects; })) << k.what;
    }
    EXPECT_EQ(s.disconnects.load(), k.disconnects) << k.what;
  }
}

TEST(UnBound, AStreamOverMaxPacketClosesTheConnection) {
  // With ubfNull, 1001 bytes of 'x' carry no zero-byte marker. They exceed the 1000-byte
  // MaxPacket, so the connection closes and nothing reaches the handler.
  UnBoundServer s(ubeEOF, ubfNull);
  s.h.server->PacketOptions().SetMaxPacket(1000);
  s.h.Start();
  TestClient c(s.h.port);
  const std::string big(1001, 'x');
  c.SendBytes(big.data(), big.size());
  EXPECT_TRUE(c.WaitClosed());
  EXPECT_TRUE(s.Streams().empty());
}

TEST(UnBound, TheSettingIsReadWhenAConnectionIsAccepted) {
  // A server that speaks packets keeps doing so for connections accepted
  // before the switch; ones accepted afterwards are unbound.
  UnBoundServer s(ubeEOF, ubfCRLF);
  // The feature is disabled before Start so that the first connection speaks packets. Enabling it
  // after that log-in affects only raw, the connection accepted later.
  s.h.server->UnBoundOptions().SetEnabled(false);
  s.h.Start();
  TestClient framed(s.h.port);
  ASSERT_TRUE(framed.Login("ann", ""));
  s.h.server->UnBoundOptions().SetEnabled(true);
  TestClient raw(s.h.port);
  raw.SendBytes("hi\r\n", 4);
  ASSERT_TRUE(s.WaitStreams(1));
  // The list shows only ann. The framed connection still works with packets, and the unbound raw
  // user is not listed.
  TmList request = Request("USERLIST");
  framed.Send(request);
  TmList reply;
  ASSERT_TRUE(framed.Read(reply));
  EXPECT_EQ(reply.GetStringByName("DATA", ""), "ann\r\n");
}

}  // namespace
}  // namespace hx::test
