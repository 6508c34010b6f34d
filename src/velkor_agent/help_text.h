#pragma once

// Texts the command line prints on standard output.

// "<product> v<version> (revision <n>) (<build date>)\n"
void print_version_line();
// The version line and "Compilation time: <date> <time>\n" (-V).
void print_version();
// "usage: <program> [-Vhp] [-idsx] [-m] [-c <config-file>] [-t <item key>]\n"
void print_usage();
// The version line, the usage line and the option list (-h).
void print_help();
