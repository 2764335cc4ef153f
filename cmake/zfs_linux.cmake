# The OpenZFS libraries on Linux: the distribution's development package
# installs pkg-config files for libzfs and libzfs_core (which bring
# libnvpair); libzpool has none and is looked up beside them.
# Sets QV_ZFS_INCLUDE_DIRS, QV_ZFS_COMPILE_OPTIONS, QV_ZFS_LIBRARIES and
# QV_ZPOOL_LIBRARY.
pkg_check_modules(ZFS REQUIRED libzfs libzfs_core)
find_library(QV_ZPOOL_LIBRARY zpool HINTS ${ZFS_LIBRARY_DIRS} REQUIRED)
set(QV_ZFS_INCLUDE_DIRS ${ZFS_INCLUDE_DIRS})
set(QV_ZFS_COMPILE_OPTIONS ${ZFS_CFLAGS_OTHER})
set(QV_ZFS_LIBRARIES ${ZFS_LINK_LIBRARIES})
