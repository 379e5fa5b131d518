// The parts of drvprobe that need no driver manager: the command line, the usage text, the
// statement classes, the cells of the listing and the messages. The program's ODBC calls live
// in probe_session.cpp; everything here is plain text in, text out, so it can be tested alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

namespace drvprobe {

// The registration a -c string names: each build names the driver of its own word size, as
// the installer registers them.
inline constexpr std::string_view kDriverName =
    sizeof(void*) == 8 ? "VelmSQL Driver 64bit" : "VelmSQL Driver 32bit";

// The fixed buffers the program hands to the driver manager.
inline constexpr size_t kValueBufferSize = 512;  // values, names, properties: 511 + NUL
inline constexpr size_t kMaxCellWidth = 511;
inline constexpr size_t kConnStrInSize = 512;    // the input connection string with its NUL
inline constexpr size_t kErrorMessageMax = 254;  // SQLError's message buffer

// The thirteen lines of the usage text, printed as they stand.
inline constexpr const char* kUsageLines[] = {
    "\nUsage: drvprobe -v -p [-d \"DSN\" | -c \"CONSTR\"] -s \"SQL statement\"\n",
    "\n",
    "where -v        - Verbose output.\n",
    "where -p        - Driver and database properties.\n",
    "where -e        - Two concurrent connections on two environments.\n",
    "      -d DSN    - ODBC Data Source Name (USER or SYSTEM).\n",
    "      -c CONSTR - A full connection string using the format\n",
    "           \"System=sss;Account=aaa;UID=uuu;PWD=ppp;{Logoption=[1|2|3]}\"\n",
    "                   sss=system name in winwkz.ini\n",
    "                   aaa=Velmora account name\n",
    "                   uuu=Database userid\n",
    "                   ppp=User password\n",
    "                   lll=Host logging option\n",
};
static_assert(std::size(kUsageLines) == 13);

std::string UsageText();

// At most one class is set; a statement of none of them is run and gets no message.
enum class StatementClass : uint8_t { kNone, kCreate, kDrop, kInsert, kUpdate, kDelete };

StatementClass ClassifyStatement(std::string_view sql);

// What the command line asked for. Texts point into argv, which outlives the run.
struct ProbeOptions {
    const char* dsn = nullptr;
    const char* sql = nullptr;
    const char* connStr = nullptr;
    std::string userId;
    std::optional<std::string> password;  // none without a comma in -u
    bool hasUserId = false;
    bool dsnGiven = false;
    bool connStrGiven = false;
    bool verbose = false;
    StatementClass statementClass = StatementClass::kNone;
    bool properties = false;
    int16_t envCount = 1;
};

enum class ParseOutcome : uint8_t { kRun, kUsage, kRefused };

struct ParseResult {
    ParseOutcome outcome = ParseOutcome::kUsage;
    ProbeOptions options;
    // The verbose report of the options read, and for kRefused the reason; printed before the
    // usage text or the run.
    std::string output;
};

ParseResult ParseArgs(int argc, const char* const* argv);

// szConnStrIn for a -c value: the driver name, ";", the value; none when it would not fit the
// input buffer (the driver manager is handed the whole string or nothing).
std::optional<std::string> ConnectionStringIn(std::string_view value);
// The longest -c value that fits.
size_t MaxConnStrValue();

// The width of a column's cell: its display size, kept within 0..511 (a driver may report a
// negative or a huge size).
size_t CellWidth(int64_t displaySize);

// A heading cell: the name over a line of dots, cut at the cell width, then one blank.
std::string HeadingCell(std::string_view name, int64_t displaySize);

// A row cell from SQLGetData's character buffer of `bufferSize` bytes and its indicator: the
// value's characters (at most those the buffer received) over a line of blanks, cut at the cell
// width, then one blank. SQL_NULL_DATA gives blanks only.
std::string ValueCell(const char* buffer, size_t bufferSize, int64_t indicator,
                      int64_t displaySize);

// The message after a statement without result columns; empty for a statement of no class.
std::string RowCountMessage(StatementClass statementClass, int64_t rowCount);

}  // namespace drvprobe
