// This computer's own id: what tells it from every other computer that shares something
// with it (a shared picture library's rows, later the plans of a fleet), where host names
// and folder paths are alike on computers made from one image.
//
// It is derived from the system's machine id (/etc/machine-id, which system images and
// cloning guides reset at first boot) by a keyed hash for this program (see
// app_specific_id.h), so that the machine id itself never reaches a shared database; where
// the system has none, a random id made once and kept in the user's configuration folder
// (~/.config/marlowen/computer-id). Either is 32 lowercase hex digits. Any thread may call
// these functions.
#pragma once

#include <filesystem>
#include <string>

namespace marlowen {

// The system's machine id file.
inline constexpr const char* MACHINE_ID_FILE = "/etc/machine-id";
// The name of the file that keeps the id made for a system without a machine id, in the
// user's configuration folder for this program.
inline constexpr const char* COMPUTER_ID_FILE_NAME = "computer-id";

// This program's application id, the key of its keyed hash of the machine id.
inline constexpr const char* COMPUTER_ID_APP_ID = "c794c0f940ac4a748408875cdc1ac854";

// This computer's id, read (or made) at the first call and kept for the process's life.
// Throws std::filesystem::filesystem_error when the system has no machine id and none can
// be kept in the configuration folder.
std::string computer_id();

// The id as computer_id finds it, from `machine_id_file`, else kept in `config_folder`
// (made when missing or unreadable as an id; two programs making one at once agree on the
// first written). Throws std::filesystem::filesystem_error as computer_id does.
std::string computer_id_from(const std::filesystem::path& machine_id_file,
                             const std::filesystem::path& config_folder);

// This computer's id as earlier versions stored it: the machine id itself, or the same id
// as computer_id where the system has none. A shared database's rows that carry it are
// this computer's, to be given computer_id. Throws as computer_id does.
std::string earlier_computer_id();
std::string earlier_computer_id_from(const std::filesystem::path& machine_id_file,
                                     const std::filesystem::path& config_folder);

// This program's folder in the user's configuration folder: $XDG_CONFIG_HOME/marlowen,
// else ~/.config/marlowen. Never fails; not created here.
std::filesystem::path user_config_folder();

// For tests that stand for several computers in one process: computer_id() returns `id`
// from now on (the id found again when it is empty), and earlier_computer_id() `earlier`
// (`id` when empty).
void set_computer_id_for_tests(const std::string& id, const std::string& earlier = "");

}  // namespace marlowen
