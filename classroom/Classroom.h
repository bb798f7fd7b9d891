// The classroom vocabulary shared by the server, the console and the student
// program: the two channels, the log-in reply parameters, every message name
// and the shape of each payload, with builders that make a payload and
// readers that check one before it is used.
//
// Who sends what (channel, carrier, from -> to):
//   "@VPICT"    message, client message, teacher -> server: screen picture
//   "PIC"       message, user message to all, teacher -> others: screen picture
//   "@SETVOICE" message, client message, teacher -> server: [name, true] gives
//               the microphone to a student, ["", false] takes it back
//   "VOC_OK"    message, server message, server -> student: Boolean
//   "VOC_END"   message, client message, speaker -> server (payload ignored);
//               server message, server -> teacher: empty string
//   "QUESTION"  message, client message, student -> server: text;
//               server message, server -> teacher: [name, text]
//   "LOGIN"     message, server message to all: the name of a log-in attempt
//   "LOGOUT"    message, server message to all: the name of a user who left
//   "@KICK", "@KICKBAN"  message, client message, teacher -> server: name
//   "@BANS"     message, client message, teacher -> server (payload ignored):
//               asks for the ban list
//   "@UNBAN"    message, client message, teacher -> server: the number of
//               the ban to lift
//   "BANS"      message, server message, server -> teacher: the ban list,
//               the answer to "@BANS" and "@UNBAN"
//   "VOC"       audio, user message to all: teacher [samples, x, y],
//               student samples alone
//
// Payloads travel as variant values. Everything read from a peer is untrusted:
// the readers return nothing for a payload of the wrong shape instead of
// raising, and the picture reader bounds what it inflates.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "HxVariant.h"

namespace lumora {

// ---- Channels ------------------------------------------------------------------

/// The message channel (server component "hx"): the teacher logs in as
/// kTeacherName with the server password, students with their accounts.
constexpr uint16_t kMessagePort = 9990;
/// The audio channel (server component "hxAudio"): the user name is the run
/// identifier; the password is the user's audio key ("AUDIOKEY"), or empty
/// for peers that do not know keys.
constexpr uint16_t kAudioPort = 9991;
/// The largest packet a classroom client (console, student program, class
/// simulator) accepts from the server: far above what the server sends (its
/// relays and replies stay near its own 2 400 000-byte packet limit), far
/// below what would make a client hold an unbounded packet.
constexpr uint32_t kChannelMaxPacketSize = 64 * 1024 * 1024;

/// The largest packet either channel's server accepts, its length field
/// included: a packet of exactly this many bytes passes, one byte more makes
/// the server drop the sender. Senders of large messages (the screen picture)
/// check their packets against it before they write them.
constexpr int64_t kMaxPacket = 2400000;

/// The fixed user name of the teacher on the message channel.
constexpr std::string_view kTeacherName = "admin";

// ---- Log-in reply parameters of the message channel ----------------------------

/// String: the run identifier, the audio channel's user name.
constexpr std::string_view kParamUID = "UID";
/// Byte array (the last "@VPICT" picture) or null before the first one.
constexpr std::string_view kParamPIC = "PIC";
/// String: the names logged in before this user, each followed by CR LF.
constexpr std::string_view kParamUSERS = "USERS";
/// String: this user's audio key, 32 upper-case hexadecimal digits (128
/// random bits). Presented as the password of the audio channel's log-in, it
/// ties that connection to this user. Peers that do not know it ignore it and
/// log in to the audio channel without a password.
constexpr std::string_view kParamAudioKey = "AUDIOKEY";

// ---- Message names ----------------------------------------------------------------

constexpr std::string_view kMsgVPict = "@VPICT";
constexpr std::string_view kMsgPic = "PIC";
constexpr std::string_view kMsgSetVoice = "@SETVOICE";
constexpr std::string_view kMsgVocOk = "VOC_OK";
constexpr std::string_view kMsgVocEnd = "VOC_END";
constexpr std::string_view kMsgQuestion = "QUESTION";
constexpr std::string_view kMsgLogin = "LOGIN";
constexpr std::string_view kMsgLogout = "LOGOUT";
constexpr std::string_view kMsgKick = "@KICK";
constexpr std::string_view kMsgKickBan = "@KICKBAN";
constexpr std::string_view kMsgBans = "@BANS";
constexpr std::string_view kMsgUnban = "@UNBAN";
constexpr std::string_view kMsgBanList = "BANS";
constexpr std::string_view kMsgVoc = "VOC";

// ---- Voice format ---------------------------------------------------------------------

/// 8-bit unsigned PCM, one channel, 3600 samples per second.
constexpr int kVoiceSampleRate = 3600;
constexpr int kVoiceBitsPerSample = 8;
constexpr int kVoiceChannels = 1;
/// The pointer position of a teacher's voice block while pointing is off.
constexpr int32_t kNoPointer = -1;

// ---- User list text ("USERS") -------------------------------------------------------

/// Each name followed by CR LF.
std::string JoinUserList(const std::vector<std::string>& names);
/// The names of a user-list text; CR LF, LF or CR end a line, an empty last
/// line adds nothing.
std::vector<std::string> SplitUserList(std::string_view text);

// ---- "@SETVOICE" ------------------------------------------------------------------------

/// [name, true]: give the microphone to that student.
hx::Variant MakeSetVoiceGive(const std::string& userName);
/// ["", false]: take the microphone back.
hx::Variant MakeSetVoiceTakeBack();

struct TSetVoice {
  /// Element 0 as a string; empty means "take the microphone back".
  std::string userName;
  /// Element 1 as received: the payload of the "VOC_OK" that follows.
  hx::Variant flag;
};
/// Reads a "@SETVOICE" payload: an array of at least two elements whose first
/// converts to a string. Anything else gives nothing.
std::optional<TSetVoice> ReadSetVoice(const hx::Variant& payload);

// ---- Payloads that carry one user name or one text -----------------------------------

/// The text of a "@KICK", "@KICKBAN", "LOGIN", "LOGOUT" or "QUESTION"
/// payload: a string, or a value that converts to one (numbers, Booleans).
/// Null, Empty, arrays and values that do not convert give nothing.
std::optional<std::string> ReadText(const hx::Variant& payload);

// ---- The ban list ("BANS", "@UNBAN") ------------------------------------------------------

/// One ban: the server's number for it (1 and up, never reused in a run),
/// the banned user's name and the address keys (HxPeerAddress.h) that user
/// was seen from.
struct TBanEntry {
  uint32_t number = 0;
  std::string name;
  std::vector<std::string> addresses;
  bool operator==(const TBanEntry&) const = default;
};
/// The most bans a list holds, and addresses a ban holds: a "BANS" payload
/// with more is refused by its reader.
constexpr size_t kMaxBans = 1000;
constexpr size_t kMaxBanAddresses = 16;

/// "BANS": an array of [number (integer), name (string), addresses (array
/// of strings)], oldest ban first.
hx::Variant MakeBanList(const std::vector<TBanEntry>& bans);
/// Reads a "BANS" payload; nothing for another shape, a number outside
/// 1..2^31-1, or more entries or addresses than the bounds above.
std::optional<std::vector<TBanEntry>> ReadBanList(const hx::Variant& payload);
/// "@UNBAN": the number of the ban to lift.
hx::Variant MakeUnban(uint32_t number);
/// Reads an "@UNBAN" payload: a number in 1..2^31-1; nothing otherwise.
std::optional<uint32_t> ReadUnban(const hx::Variant& payload);

// ---- "QUESTION" forwarded to the teacher --------------------------------------------

/// [asking user's name, the question payload as received].
hx::Variant MakeQuestionForward(const std::string& userName, const hx::Variant& question);

struct TQuestion {
  std::string userName;
  hx::Variant question;
};
/// Reads a forwarded question; nothing for another shape.
std::optional<TQuestion> ReadQuestionForward(const hx::Variant& payload);

// ---- Voice blocks ("VOC" on the audio channel) --------------------------------------

/// The teacher's block: [samples (byte array), x, y] with x = y = kNoPointer
/// while pointing is off.
hx::Variant MakeTeacherVoice(const std::vector<uint8_t>& samples, int32_t x, int32_t y);

struct TTeacherVoice {
  std::vector<uint8_t> samples;
  int32_t x = kNoPointer;
  int32_t y = kNoPointer;
};
/// Reads a teacher's block; nothing for another shape.
std::optional<TTeacherVoice> ReadTeacherVoice(const hx::Variant& payload);

/// A student's block: the samples alone, as a byte array.
hx::Variant MakeStudentVoice(const std::vector<uint8_t>& samples);
/// Reads a student's block (a byte array); nothing for another shape.
std::optional<std::vector<uint8_t>> ReadStudentVoice(const hx::Variant& payload);

// ---- Screen pictures ("@VPICT", "PIC") -------------------------------------------------

/// The largest inflated picture a reader accepts: a 24-bit BMP of 8192 x 8192
/// pixels with its headers. Keeps a small hostile stream from expanding into
/// an unbounded allocation.
constexpr int64_t kMaxPictureBytes = 54 + int64_t{8192} * 8192 * 3;

/// Compresses a BMP file at zlib's default level into a byte array.
hx::Variant MakePicture(const std::vector<uint8_t>& bmpFile);
/// Inflates a picture payload into the BMP file's bytes. Nothing when the
/// payload is not a byte array, does not inflate, inflates beyond maxBytes, or
/// does not begin with a BMP file header ("BM").
std::optional<std::vector<uint8_t>> ReadPicture(const hx::Variant& payload,
                                                int64_t maxBytes = kMaxPictureBytes);

}  // namespace lumora
