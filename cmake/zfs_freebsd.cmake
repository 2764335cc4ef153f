# The OpenZFS libraries on FreeBSD. The OpenZFS port installs pkg-config
# files, which win when present. Otherwise the base system's libraries are
# used: it installs libzfs, libzfs_core, libnvpair and libzpool but their
# headers only with the system sources, so they are taken from there with
# the settings the base system builds its own ZFS programs with.
# Sets QV_ZFS_INCLUDE_DIRS, QV_ZFS_COMPILE_OPTIONS, QV_ZFS_LIBRARIES and
# QV_ZPOOL_LIBRARY.
pkg_check_modules(ZFS QUIET libzfs libzfs_core)
if(ZFS_FOUND)
  find_library(QV_ZPOOL_LIBRARY zpool HINTS ${ZFS_LIBRARY_DIRS} REQUIRED)
  set(QV_ZFS_INCLUDE_DIRS ${ZFS_INCLUDE_DIRS})
  set(QV_ZFS_COMPILE_OPTIONS ${ZFS_CFLAGS_OTHER})
  set(QV_ZFS_LIBRARIES ${ZFS_LINK_LIBRARIES})
  return()
endif()

set(QV_FREEBSD_SRC /usr/src CACHE PATH "FreeBSD source tree that holds the OpenZFS headers")
set(_qv_oz ${QV_FREEBSD_SRC}/sys/contrib/openzfs)
find_path(QV_LIBZFS_HEADER_DIR libzfs.h PATHS ${_qv_oz}/include NO_DEFAULT_PATH REQUIRED)
set(QV_ZFS_INCLUDE_DIRS
    ${_qv_oz}/include ${_qv_oz}/lib/libspl/include ${_qv_oz}/lib/libspl/include/os/freebsd
    ${QV_FREEBSD_SRC}/sys ${QV_FREEBSD_SRC}/cddl/compat/opensolaris/include)
set(QV_ZFS_COMPILE_OPTIONS -DIN_BASE -DHAVE_ISSETUGID
    -include ${_qv_oz}/include/os/freebsd/spl/sys/ccompile.h)
set(QV_ZFS_LIBRARIES)
foreach(_qv_lib zfs zfs_core nvpair)
  find_library(QV_ZFS_LIBRARY_${_qv_lib} ${_qv_lib} REQUIRED)
  list(APPEND QV_ZFS_LIBRARIES ${QV_ZFS_LIBRARY_${_qv_lib}})
endforeach()
find_library(QV_ZPOOL_LIBRARY zpool REQUIRED)
