#!/usr/bin/perl
# Sets an option that only a mode change makes active, through Image::Sane (gscan2pdf's binding).
#
# Arguments: DEVICE THRESHOLD
# Opens DEVICE, finds threshold inactive in Color mode, sets Lineart (whose answer must ask for the
# options to be read again), reads the threshold's descriptor again and finds it active and the
# brightness inactive, sets the threshold, 100 dpi and a 30 x 20 mm area, scans one page and writes
# its raw bytes to lineart.raw for the caller's checksum. Dies with a message on any surprise.
use strict;
use warnings;
use Image::Sane ':all';
use Try::Tiny;

my ( $name, $threshold ) = @ARGV;
my $device = Image::Sane::Device->open($name);

my %option;
my $count = $device->get_option(0);
for my $i ( 1 .. $count - 1 ) {
    my $d = $device->get_option_descriptor($i);
    $option{ $d->{name} } = $i if defined $d->{name} && $d->{name} ne '';
}
defined $option{$_} or die "no option $_\n" for qw(mode threshold brightness);

sub active {
    my ($name) = @_;
    return !( $device->get_option_descriptor( $option{$name} )->{cap} & SANE_CAP_INACTIVE );
}

sub set {
    my ( $name, $value ) = @_;
    active($name) or die "$name is inactive\n";
    my $info = $device->set_option( $option{$name}, $value );
    my $got  = $device->get_option( $option{$name} );
    $got eq $value or die "$name reads back as $got, not $value\n";
    return $info;
}

!active('threshold') or die "threshold is active in Color mode\n";
my $info = set( 'mode', 'Lineart' );
$info & SANE_INFO_RELOAD_OPTIONS or die "setting Lineart did not ask to reload the options\n";
active('threshold') or die "threshold is still inactive in Lineart\n";
!active('brightness') or die "brightness is still active in Lineart\n";
set( 'threshold', $threshold );
set( 'resolution', 100 );
set( 'br-x', 30 );
set( 'br-y', 20 );

$device->start;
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
  or die length($data) . " bytes for $param->{pixels_per_line} x $param->{lines}\n";
open my $fh, '>:raw', 'lineart.raw' or die "lineart.raw: $!\n";
print $fh $data;
close $fh;
print "lineart.raw $param->{pixels_per_line}x$param->{lines} depth $param->{depth} threshold $threshold\n";
# Closed here: at global destruction Image::Sane may have unloaded the backend before the device goes.
undef $device;
