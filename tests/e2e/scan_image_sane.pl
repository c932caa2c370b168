#!/usr/bin/perl
# Scans through Image::Sane, the Perl binding that gscan2pdf uses, and writes each page's raw
# bytes for the caller's checksums.
#
# Arguments: DEVICE DPI [THRESHOLD]
# Lists the devices and opens DEVICE; sets gray mode, DPI and a 30 x 20 mm area; scans one page
# from the front of the feeder (simplex.raw), then a duplex batch of two sheets until the feeder
# is empty (duplex-1.raw ...). Prints each page's size; dies with a message on any surprise.
#
# With THRESHOLD, an option that only a mode change makes active instead: finds threshold inactive
# in Color mode, sets Lineart (whose answer must ask for the options to be read again), reads the
# descriptors again and finds threshold active and brightness inactive, sets the threshold, DPI and
# the area, and scans one page to lineart.raw.
use strict;
use warnings;
use Image::Sane ':all';
use Try::Tiny;

my ( $name, $dpi, $threshold ) = @ARGV;
my @devices = Image::Sane->get_devices;
grep { $_->{name} eq $name } @devices
  or die "$name not among the devices: " . join( ' ', map { $_->{name} } @devices ) . "\n";
my $device = Image::Sane::Device->open($name);

my %option;
my $count = $device->get_option(0);
for my $i ( 1 .. $count - 1 ) {
    my $d = $device->get_option_descriptor($i);
    $option{ $d->{name} } = $i if defined $d->{name} && $d->{name} ne '';
}

sub active {
    my ($name) = @_;
    defined $option{$name} or die "no option $name\n";
    return !( $device->get_option_descriptor( $option{$name} )->{cap} & SANE_CAP_INACTIVE );
}

sub set {
    my ( $name, $value ) = @_;
    active($name) or die "$name is inactive\n";
    my $info = $device->set_option( $option{$name}, $value );
    my $got = $device->get_option( $option{$name} );
    $got eq $value or die "$name reads back as $got, not $value\n";
    return $info;
}

# Reads one page until EOF and writes it to the file.
sub read_page {
    my ($file) = @_;
    my $param = $device->get_parameters;
    my $data  = '';
    my $done  = 0;
    while ( !$done ) {
        try {
            my ( $buf, $len ) = $device->read(65536);
            $data .= $buf;
        }
        catch {
            die $_ unless ref $_ && $_->status == SANE_STATUS_EOF;
            $done = 1;
        };
    }
    length($data) == $param->{bytes_per_line} * $param->{lines}
      or die "$file: " . length($data) . " bytes for $param->{pixels_per_line} x $param->{lines}\n";
    open my $fh, '>:raw', $file or die "$file: $!\n";
    print $fh $data;
    close $fh;
    print "$file $param->{pixels_per_line}x$param->{lines} depth $param->{depth}\n";
}

if ( defined $threshold ) {
    !active('threshold') or die "threshold is active in Color mode\n";
    my $info = set( 'mode', 'Lineart' );
    $info & SANE_INFO_RELOAD_OPTIONS or die "setting Lineart did not ask to reload the options\n";
    active('threshold') or die "threshold is still inactive in Lineart\n";
    !active('brightness') or die "brightness is still active in Lineart\n";
    set( 'threshold', $threshold );
    set( 'resolution', $dpi );
    set( 'br-x', 30 );
    set( 'br-y', 20 );
    $device->start;
    read_page('lineart.raw');
    # Closed here: at global destruction Image::Sane may have unloaded the backend before the device goes.
    undef $device;
    exit 0;
}

set( 'mode', 'Gray' );
set( 'resolution', $dpi );
set( 'br-x', 30 );
set( 'br-y', 20 );
set( 'source', 'ADF Front' );
set( 'sheets', 1 );
$device->start;
read_page('simplex.raw');

set( 'source', 'ADF Duplex' );
set( 'sheets', 2 );
my $pages = 0;
for ( ; ; ) {
    my $status = SANE_STATUS_GOOD;
    try { $device->start } catch { $status = ref $_ ? $_->status : die $_ };
    last if $status == SANE_STATUS_NO_DOCS;
    $status == SANE_STATUS_GOOD or die "start: status $status\n";
    read_page( 'duplex-' . ++$pages . '.raw' );
    die "the feeder never ran empty\n" if $pages > 10;
}
$device->cancel;
undef $device; # closes the handle
print "batch of $pages pages\n";
