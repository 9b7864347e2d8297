#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "server/cmd/qhd/flags.h"
#include "server/internal/store/store.h"

// `qhd user`: the accounts, managed on the data directory, also while the
// service runs on it.
namespace qhd::cmd {

// Runs an account command; `add` and `passwd` read the password from
// standard input (twice with echo off on a terminal, else one line). Gives
// the exit status: 0, or 1 after one "qhd: ..." line on `err`.
int RunUser(const UserCommand& c, std::FILE* out, std::FILE* err);

// The users as `qhd user list` shows them: a heading, then one aligned line each.
std::string UserTable(const std::vector<store::User>& users);

// The rows as lines of columns two spaces apart, each as wide as its widest
// value; the last column is not padded.
std::string Aligned(const std::vector<std::vector<std::string>>& rows);

}  // namespace qhd::cmd
