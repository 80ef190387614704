#pragma once
// What the logger asks of the machine: the console user's folders and ownership, and the facts of the
// header block. Private to the logger.
#include <string>

namespace kivo::logplatform {

// Home folder of the console user (folder kind 9); empty when none is known.
std::string ConsoleUserHome();
// Home folder of the console user found by name (folder kind 10); falls back to kind 9.
std::string ConsoleUserHomeByName();

// Gives the open file or folder to the console user when running as root; nothing otherwise.
void GiveToConsoleUser(int fd);
// The console user's ids when this process runs as root on behalf of another user.
bool ConsoleOwnerForRoot(unsigned& uid, unsigned& gid);

// Facts of the header block.
void CurrentOSVersion(long& major, long& minor, long& patch);
std::string OSName();
std::string OSVersionText();
std::string OSLocale();
int OSBitness();
// The desktop manager application's version; false when it is not installed or has none.
bool DesktopManagerVersion(std::string& version);

}  // namespace kivo::logplatform
