// What the class server asks of a log-in on the message channel, shared by the
// server (which enforces it) and the console and the student program (which
// explain a refusal in their own words):
//   - a user name is 1 to kMaxUserNameChars characters, without control
//     characters or line breaks, without the comma that separates names in
//     the relays' user lists, and without a space at either end (relays trim
//     the names they are given, so such a name could not be reached);
//   - user names are compared without regard to ASCII letter case, and at
//     most one logged-in user carries a name;
//   - the teacher's name (kTeacherName) is reserved in every letter case: it
//     is the teacher's with the server password and nobody's otherwise;
//   - the refusals, each with its "ERRCODE", and the sentences the programs
//     show for them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lumora {

/// The most characters (UTF-8 code points) of a user name.
constexpr size_t kMaxUserNameChars = 64;
/// The most bytes of a user name: kMaxUserNameChars characters of up to 4
/// bytes each.
constexpr size_t kMaxUserNameBytes = kMaxUserNameChars * 4;

/// Why name cannot be a user name, as a sentence; nothing when it can.
std::optional<std::string> UserNameProblem(std::string_view name);

/// Two user names are the same name: equal but for ASCII letter case.
bool SameUserName(std::string_view a, std::string_view b);
/// name is the teacher's (kTeacherName in any letter case).
bool IsTeacherName(std::string_view name);

// ---- Refusals ("ERRCODE" of a refused log-in) ------------------------------------

/// The class is full: as many students as the server admits are logged in
/// (the teacher always has a place). The middleware's own code for its user
/// limit.
constexpr int32_t kClassFullCode = 11410;
/// The computer's address holds as many logged-in users as the server
/// admits from one address.
constexpr int32_t kAddressFullCode = 11411;
/// A wrong name or password (or an address the server does not let in), and
/// a second log-in on a connection that is logged in already.
constexpr int32_t kLoginRefusedCode = 11420;
/// The user name breaks a rule of UserNameProblem; "MSG" says which.
constexpr int32_t kBadUserNameCode = 11421;
/// Somebody is logged in under the name, and the log-in's password does not
/// prove the name (it is empty), so the other user is not replaced.
constexpr int32_t kNameInUseCode = 11422;

/// What the server answers for each refusal of its own ("MSG").
constexpr const char* kClassFullText = "The class is full: the server admits no more users.";
constexpr const char* kAddressFullText =
    "The class is full for this computer's network address: the server admits no more users from it.";
constexpr const char* kNameInUseText =
    "Somebody is in the class under this name already. Choose another name, or ask the teacher for an account "
    "with a password.";

/// The sentence a program shows for a refusal with this code; nothing for
/// the codes the programs word themselves (kLoginRefusedCode) or do not know.
std::optional<std::string> LoginRefusalText(int32_t code);

}  // namespace lumora
