#!/usr/bin/perl
# Perl DBD::ODBC connects through the driver manager and the driver, runs statements with
# bound parameters, commits and rolls back, reads rows into bound columns, and lists tables.
# The first argument is the host level (27 when none).
#
# Each part runs in a child process with a time limit, so a part that hangs is reported, not
# waited for.
use strict;
use warnings;
use DBI qw(:sql_types);
use POSIX ();

$| = 1;  # the parts end with _exit, which flushes nothing
my $level = $ARGV[0] // 27;
my ($checks, $failed) = (0, 0);
sub check {
    my ($what, $ok) = @_;
    $checks++;
    unless ($ok) { $failed++; print "FAILED: $what\n"; }
    return $ok;
}

sub connect_demo {
    return DBI->connect("dbi:ODBC:VelmDemo", "demo", "demo",
                        { RaiseError => 0, PrintError => 0, AutoCommit => 1 });
}

# Runs a part in a child with its own connection (all sessions share the run's database file).
sub part {
    my ($name, $body) = @_;
    my $pid = fork // die "fork: $!";
    if ($pid == 0) {
        ($checks, $failed) = (0, 0);
        my $dbh = connect_demo();
        check("$name: connect: " . ($DBI::errstr // ""), defined $dbh);
        $body->($dbh) if $dbh;
        $dbh->disconnect if $dbh;
        print "$name: $checks checks, $failed failed\n";
        POSIX::_exit($failed ? 1 : 0);
    }
    # A part takes a second or two, several under the sanitizers on a busy machine: a minute
    # only tells a part that hangs.
    my $status;
    for (1 .. 1200) {
        last if waitpid($pid, POSIX::WNOHANG()) == $pid and defined($status = $?);
        select(undef, undef, undef, 0.05);
    }
    unless (defined $status) {
        kill 'KILL', $pid;
        waitpid($pid, 0);
        $status = -1;
        print "$name: did not finish in 60 seconds\n";
    }
    $checks++;
    if ($status != 0) {
        $failed++;
        print "FAILED: $name\n";
    }
}

part("statements and transactions", sub {
    my $dbh = shift;
    check("create", defined $dbh->do("CREATE TABLE P (ID INTEGER PRIMARY KEY, NAME VARCHAR(20))"));
    check("insert", ($dbh->do("INSERT INTO P VALUES (1, 'one'), (2, NULL)") // 0) == 2);
    check("update two rows", ($dbh->do("UPDATE P SET NAME = 'x'") // 0) == 2);
    $dbh->begin_work;
    $dbh->do("DELETE FROM P");
    $dbh->rollback;
    check("rollback kept the rows", ($dbh->do("UPDATE P SET NAME = 'y'") // 0) == 2);
    $dbh->begin_work;
    check("delete in a transaction", ($dbh->do("DELETE FROM P WHERE ID = 2") // 0) == 1);
    $dbh->commit;
    check("commit removed the row", ($dbh->do("UPDATE P SET NAME = 'z'") // 0) == 1);
    check("AutoCommit back on after commit", $dbh->{AutoCommit});
    check("duplicate key refused", !defined $dbh->do("INSERT INTO P VALUES (1, 'again')"));
    check("duplicate key state 23000: " . ($dbh->state // ""), ($dbh->state // "") eq "23000");
    check("syntax error refused", !defined $dbh->do("SELEC 1"));
    # DBD::ODBC works in ODBC 3 mode: the driver manager spells 37000 as 42000.
    check("syntax error state 42000: " . ($dbh->state // ""), ($dbh->state // "") eq "42000");
});

part("bound parameters", sub {
    my $dbh = shift;
    my $sth = $dbh->prepare("INSERT INTO P VALUES (?, ?)");
    check("insert 3: " . ($sth->errstr // ""), ($sth->execute(3, "three") // 0) == 1);
    check("insert NULL", ($sth->execute(4, undef) // 0) == 1);
    # Parameters bound with their SQL types, read back through placeholders in the WHERE
    # clause as well: a value the driver sent wrongly would not match what the host stored.
    $dbh->do("CREATE TABLE B (I INTEGER, D DOUBLE, V VARCHAR(20), X VARBINARY(8), T TIMESTAMP)");
    my $ins = $dbh->prepare("INSERT INTO B VALUES (?, ?, ?, ?, ?)");
    my @typed = ([-42, SQL_INTEGER], [2.5, SQL_DOUBLE], ["it's", SQL_VARCHAR],
                 ["\x00\xfe", SQL_VARBINARY], ["2024-01-05 09:05:07", SQL_TIMESTAMP]);
    $ins->bind_param($_ + 1, $typed[$_][0], $typed[$_][1]) for 0 .. $#typed;
    check("typed insert: " . ($ins->errstr // ""), ($ins->execute // 0) == 1);
    # Binary values convert from level 26; below it the bytes are read back as hexadecimal text.
    my ($binary, $bytes) = $level >= 26 ? ("X", "\x00\xfe") : ("HEX(X)", "00FE");
    my $row = $dbh->selectrow_arrayref("SELECT I, D, V, $binary, T FROM B WHERE I = ? AND V = ?",
                                       undef, -42, "it's");
    check("typed values read back: " . join("|", map { $_ // "NULL" } @{$row // []}),
          $row && $row->[0] == -42 && $row->[1] == 2.5 && $row->[2] eq "it's"
              && $row->[3] eq $bytes && $row->[4] =~ /^2024-01-05 09:05:07/);
});

part("bound columns", sub {
    my $dbh = shift;
    my $q = $dbh->prepare("SELECT ID, NAME FROM P ORDER BY ID");
    check("select executes", $q && $q->execute);
    my ($id, $name);
    check("bind_col", $q->bind_col(1, \$id) && $q->bind_col(2, \$name));
    my @seen;
    while ($q->fetch) { push @seen, "$id=" . ($name // "NULL"); }
    check("bound rows: @seen", "@seen" eq "1=z" || "@seen" eq "1=z 3=three 4=NULL");
    # A value longer than DBD::ODBC's first buffer, in a column declared wide enough for it.
    $dbh->do("CREATE TABLE W (ID INTEGER, NAME VARCHAR(4000))");
    $dbh->do("INSERT INTO W VALUES (1, 'z'), (3, NULL), (4, '" . ("w" x 3000) . "')");
    $q = $dbh->prepare("SELECT ID, NAME FROM W ORDER BY ID");
    $q->execute;
    $q->bind_col(1, \$id);
    $q->bind_col(2, \$name);
    @seen = ();
    while ($q->fetch) { push @seen, "$id=" . (defined $name ? length($name) : "NULL"); }
    check("NULL and a long value in bound columns: @seen " . ($q->errstr // ""),
          "@seen" eq "1=1 3=NULL 4=3000");
    my $all = $dbh->selectall_arrayref("SELECT ID FROM W ORDER BY ID");
    check("selectall", join(",", map { $_->[0] } @$all) eq "1,3,4");
});

part("table_info", sub {
    my $dbh = shift;
    $dbh->do("CREATE VIEW PV AS SELECT ID FROM P");
    my $ti = $dbh->table_info(undef, undef, "%", "TABLE");
    my @tables = $ti ? sort map { $_->{TABLE_NAME} } @{$ti->fetchall_arrayref({})} : ();
    check("table_info TABLE: @tables", "@tables" eq "B P W");
    $ti = $dbh->table_info(undef, undef, "P%", undef);
    my @rows = $ti ? map { "$_->[2]:$_->[3]" } @{$ti->fetchall_arrayref} : ();
    check("table_info by pattern: @rows", join(" ", sort @rows) eq "P:TABLE PV:VIEW");
    my @views = map { (my $t = (split /\./, $_)[-1]) =~ s/"//g; $t }
                $dbh->tables(undef, undef, "%", "VIEW");
    check("tables() of type VIEW: @views", "@views" eq "PV");
});

printf "dbd_odbc at level %d: %d parts passed, %d failed\n", $level, $checks - $failed, $failed;
exit($failed ? 1 : 0);
