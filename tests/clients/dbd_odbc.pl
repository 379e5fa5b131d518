#!/usr/bin/perl
# Perl DBD::ODBC connects through the driver manager and the driver, runs statements with
# bound parameters, commits and rolls back, and reads rows into bound columns.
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
# Bound columns: bind_col and fetch write each row into the bound variables.
my $q = $dbh->prepare("SELECT ID, NAME FROM P ORDER BY ID");
check("select executes", $q && $q->execute);
my ($id, $name);
check("bind_col", $q->bind_col(1, \$id) && $q->bind_col(2, \$name));
my @seen;
while ($q->fetch) { push @seen, "$id=" . ($name // "NULL"); }
check("bound rows: @seen", "@seen" eq "1=z");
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
my $all = $dbh->selectall_arrayref("SELECT ID, NAME FROM P ORDER BY ID");
check("selectall", join(",", map { $_->[0] . ":" . ($_->[1] // "NULL") } @$all) eq "1:z");
$dbh->disconnect;

printf "dbd_odbc: %d passed, %d failed\n", $checks - $failed, $failed;
exit($failed ? 1 : 0);
