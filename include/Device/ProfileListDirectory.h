#pragma once
// Storage's view of the profile lists: the table row id of a listed device or
// network profile by its id text (Database/ProfileDirectory.h). Start-up
// installs it before devices are added; thread-safe.

// Installs the directory backed by DeviceProfiles() and NetworkProfiles().
void InstallProfileListDirectory();
