// Passwords never appear in what the system writes: connection strings, browse strings,
// logon texts and password arguments.
#include "driver/common/password_mask.h"

#include <gtest/gtest.h>

#include <sql.h>

namespace {

TEST(PasswordMask, ConnectAndBrowseStringsHideEveryPasswordValue) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"DSN=A;UID=scott;PWD=tiger;", "DSN=A;UID=scott;PWD=********;"},
        {"DSN=A;pwd=tiger", "DSN=A;pwd=********"},
        {"AccPswd=s3cret;Account=acct;", "AccPswd=********;Account=acct;"},
        {"ACCPSWD=x;PwD=y", "ACCPSWD=********;PwD=********"},
        {"PWD=;UID=a", "PWD=********;UID=a"},
        // keys the connection-string parser would not recognise still hide their values
        {"DSN=A;garbage;PWD=tiger", "DSN=A;garbage;PWD=********"},
        {"DSN=A; PWD =tiger", "DSN=A; PWD =********"},
        {"junk PWD=tiger;UID=u", "junk PWD=********;UID=u"},
        // browse form: KEY:Label=value, optional keys with '*'
        {"UID:Login ID=scott;PWD:Password=tiger;*AccPswd:Account Password=x",
         "UID:Login ID=scott;PWD:Password=********;*AccPswd:Account Password=********"},
        // a braced value is hidden up to its closing brace, ';' inside included
        {"PWD={ti;ger};UID=u", "PWD=********;UID=u"},
        {"PWD={tiger", "PWD=********"},
        // other keys are left alone, even when they contain the letters
        {"DSN=PWD;Description=my PWD=x", "DSN=PWD;Description=my PWD=x"},
        {"XPWD=visible;PWDX=visible", "XPWD=visible;PWDX=visible"},
        {"no equals at all", "no equals at all"},
        {"", ""},
        {";;;", ";;;"},
    };
    for (const Case& c : cases) EXPECT_EQ(MaskConnectString(c.in), c.out) << c.in;
}

// The host logs on with "name,password" in a user id or account: what follows the first comma
// is hidden, the name stays readable.
TEST(PasswordMask, UserIdsAndAccountsHideWhatFollowsTheirFirstComma) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"DSN=A;UID=demo,secret;Account=acct,secret2;",
         "DSN=A;UID=demo,********;Account=acct,********;"},
        {"uid=demo,se,cret;ACCOUNT=acct", "uid=demo,********;ACCOUNT=acct"},
        {"UID=demo,;Account=,secret2", "UID=demo,********;Account=,********"},
        {"UID=demo;PWD=x,y", "UID=demo;PWD=********"},
        // browse form, and keys the parser would not recognise
        {"UID:User ID=demo,secret;*Account:Account Name=acct,secret2",
         "UID:User ID=demo,********;*Account:Account Name=acct,********"},
        {"junk UID=demo,secret", "junk UID=demo,********"},
        // a braced value with its comma in the field is hidden up to its closing brace; the
        // fields after a braced value without a comma are read as fields of their own
        {"UID={demo,se;cret};PWD=x", "UID={demo,********;PWD=********"},
        {"UID={demo;PWD=x,y", "UID={demo;PWD=********"},
        // other keys keep their commas
        {"System=A,B;Description=UID=a,b;XUID=a,b;Accounts=a,b",
         "System=A,B;Description=UID=a,b;XUID=a,b;Accounts=a,b"},
    };
    for (const Case& c : cases) EXPECT_EQ(MaskConnectString(c.in), c.out) << c.in;
}

TEST(PasswordMask, MaskDoesNotTellTheLength) {
    EXPECT_EQ(MaskConnectString("PWD=a"), MaskConnectString("PWD=a-much-longer-password"));
}

TEST(PasswordMask, LogonTextsHideWhatFollowsTheFirstComma) {
    EXPECT_EQ(MaskLogonText("scott,tiger"), "scott,********");
    EXPECT_EQ(MaskLogonText("scott,ti,ger"), "scott,********");
    EXPECT_EQ(MaskLogonText("scott"), "scott");
    EXPECT_EQ(MaskLogonText(",x"), ",********");
}

TEST(PasswordMask, PasswordArgumentsShowOnlyNullness) {
    EXPECT_STREQ(MaskPasswordArg("tiger", SQL_NTS), "********");
    EXPECT_STREQ(MaskPasswordArg("tiger", 2), "********");
    EXPECT_STREQ(MaskPasswordArg(nullptr, SQL_NTS), "<null ptr>");
    EXPECT_STREQ(MaskPasswordArg("tiger", SQL_NULL_DATA), "<SQL_NULL_DATA>");
}

TEST(PasswordMask, ArgTextReadsOnlyWhatTheLengthAllows) {
    EXPECT_EQ(ArgText("abcdef", 3), "abc");
    EXPECT_EQ(ArgText("abc", SQL_NTS), "abc");
    EXPECT_EQ(ArgText("abc", -7), "");
    EXPECT_EQ(ArgText(nullptr, 5), "");
}

}  // namespace
