// The ids of the maker's packages that the upgrade looks into, each a
// directory under "/var/packages/". They are literals so that the paths built
// from them stay literals too.
#pragma once

#define UPDT_PACKAGES_DIR "/var/packages/"

#define UPDT_PACKAGE_CONTAINER "Cratewell"
#define UPDT_PACKAGE_VIRTUALIZATION "Twinmoor"
#define UPDT_PACKAGE_MAIL_SERVER "Quillroost"
#define UPDT_PACKAGE_FILE_TRANSFER "Ferryhold"
#define UPDT_PACKAGE_VIDEO "Reelhouse"
#define UPDT_PACKAGE_OFFICE "Gridleaf"
#define UPDT_PACKAGE_FILE_SYNC "Nimbusfold"
// The package a high-availability pair does not support.
#define UPDT_PACKAGE_PAIR_UNSUPPORTED "Hypervale"
