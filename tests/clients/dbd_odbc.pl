#!/usr/bin/perl
# Perl DBD::ODBC connects through the driver manager and the driver, runs statements with
# bound parameters, and commits and rolls back.
use strict;
use warnings;
use DBI;

my ($checks, $failed) = (0, 0);
sub check {
    my ($what, $ok) = @_;
    $checks++;
    unless ($ok) { $failed++; print "FAILED: $what\n"; }
}

my $dbh = DBI->connect("dbi:ODBC:VelmDemo", "demo", "demo",
                       { RaiseError => 0, PrintError => 0, AutoCommit => 1 });
check("connect: " . ($DBI::errstr // ""), defined $dbh);
exit 1 unless $dbh;

check("create", defined $dbh->do("CREATE TABLE P (ID INTEGER PRIMARY KEY, NAME VARCHAR(20))"));
my $sth = $dbh->prepare("INSERT INTO P VALUES (?, ?)");
check("insert 1", $sth->execute(1, "one") == 1);
check("insert 2", $sth->execute(2, undef) == 1);
check("update two rows", $dbh->do("UPDATE P SET NAME = 'x'") == 2);

$dbh->begin_work;
$dbh->do("DELETE FROM P");
$dbh->rollback;
check("rollback kept the rows", $dbh->do("UPDATE P SET NAME = 'y'") == 2);
$dbh->begin_work;
check("delete in a transaction", $dbh->do("DELETE FROM P WHERE ID = 2") == 1);
$dbh->commit;
check("commit removed the row", $dbh->do("UPDATE P SET NAME = 'z'") == 1);

check("duplicate key refused", !defined $dbh->do("INSERT INTO P VALUES (1, 'again')"));
check("duplicate key state 23000: " . ($dbh->state // ""), ($dbh->state // "") eq "23000");
$dbh->disconnect;

printf "dbd_odbc: %d passed, %d failed\n", $checks - $failed, $failed;
exit($failed ? 1 : 0);
