// The stored form of a data source's passwords (PWD and AccPswd in ODBC.INI): a reversible
// scramble keyed by a seed character, the last character of the user id (for PWD) or of the
// account name (for AccPswd) as it stands beside the password. The setup library writes the
// form and both the setup library and the driver read it back.
#pragma once

#include <cstdint>

// The form is obfuscation against casual reading of the file, not protection: anyone with
// these four values (or this file) reads every stored password back. They are fixed for good:
// changing any of them makes every password already stored read back as other text.
//
// Chosen so that the form survives the installer library's profile files unchanged. That
// library trims blanks (and tabs, line breaks) at both ends of a value and keeps every other
// byte from 0x20 up, DEL and 8-bit bytes included.
// - The marker leads every stored form, so none begins with a blank. '~' is no letter or
//   digit (a stored value is recognisable at a glance), and no comment or quote character to
//   hand editors or connection-string readers (';', '#', '{').
// - A mask of three low bits mixes digits and punctuation too (the rotation moves only
//   letters) while keeping every printable character inside its block of 32 codes, so a
//   printable password never turns into a control character. It also confines the one
//   remaining hazard, a stored form ending in a blank, to clear passwords ending in one of
//   ` !"#$%&'`, each at one key position in eight; StoredPasswordIsSafe finds those.
// - The modulus is larger than the mask's range, so seeds spread over every key position.
// - The rotation is any amount but 13, which would make letters their own inverse.
constexpr char kScrambleMarker = '~';
constexpr int32_t kScrambleModulus = 11;
constexpr uint32_t kScrambleMask = 0x07;
constexpr int kScrambleRotation = 9;

// Longest stored form a profile read of 256 bytes gives back whole.
constexpr int32_t kStoredPasswordMax = 255;

// Writes the marker and one scrambled character per clear character into `out` (which
// holds the clear length plus 2 bytes) and sets *count to the clear length plus 1. Writes no
// NUL: the caller puts one at out[*count].
void EncryptPassword(char seed, const char* clear, int32_t* count, char* out);

// Reads `storedLength` stored characters (the first is the marker, not looked at) and writes
// storedLength - 1 clear characters and a NUL into `out`. A stored length of 1 or less gives
// an empty text. Never fails: a wrong seed or a foreign value simply gives other text.
void DecryptPassword(char seed, int32_t storedLength, const char* stored, char* out);

// Whether a stored form reads back from ODBC.INI exactly as written: not longer than a
// profile read returns, no control character, no blank at either end. The setup library
// refuses to store a password whose form is not safe rather than lose a character.
bool StoredPasswordIsSafe(const char* stored, int32_t length);
