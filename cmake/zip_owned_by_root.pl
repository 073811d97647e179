#!/usr/bin/perl
# Gives every entry of a zip file the owner and group 0 (root) in its Unix extra field
# ("ux", 0x7875), where the packer wrote the builder's own ids, so that the zip's bytes do not
# depend on who built it. Nothing else changes: the ids are no part of any checksum.
use strict;
use warnings;

my $file = shift or die "usage: $0 ZIP\n";
open(my $zip, '+<:raw', $file) or die "$file: $!\n";
my $bytes = do { local $/; <$zip> };

# The entries are found through the central directory, which the end record points to.
my $end = rindex($bytes, "PK\x05\x06");
die "$file: no end of central directory\n" if $end < 0;
my ($entries, undef, $directory) = unpack('x10 v V V', substr($bytes, $end, 22));

# Sets the ids of the "ux" field in the extra fields of `length` bytes at `at` to 0.
sub root_owner {
    my ($at, $length) = @_;
    my $stop = $at + $length;
    while ($at + 4 <= $stop) {
        my ($id, $size) = unpack('v v', substr($bytes, $at, 4));
        if ($id == 0x7875 && $size >= 3) {
            my $field = $at + 5;                     # after the field's version byte
            for (1 .. 2) {                           # the owner, then the group
                my $width = unpack('C', substr($bytes, $field, 1));
                substr($bytes, $field + 1, $width) = "\0" x $width;
                $field += 1 + $width;
            }
        }
        $at += 4 + $size;
    }
}

my $at = $directory;
for (1 .. $entries) {
    die "$file: broken central directory\n" unless substr($bytes, $at, 4) eq "PK\x01\x02";
    my ($name, $extra, $comment, $local) = unpack('v v v x8 V', substr($bytes, $at + 28, 18));
    root_owner($at + 46 + $name, $extra);
    my ($local_name, $local_extra) = unpack('v v', substr($bytes, $local + 26, 4));
    root_owner($local + 30 + $local_name, $local_extra);
    $at += 46 + $name + $extra + $comment;
}
seek($zip, 0, 0) or die "$file: $!\n";
print {$zip} $bytes or die "$file: $!\n";
close($zip) or die "$file: $!\n";
