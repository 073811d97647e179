# Run by cpack after each generator has written its package. A tar.gz, and the tar members of
# a Debian package, are written again the same way whoever builds them: every entry owned by
# root (0/0), each folder once, in name order, with the commit's time and no permission the
# builder's umask took away or added.
# A zip's entries get root as their owner the same way. Then SHA256SUMS beside the packages,
# one line a package in the form `sha256sum -c SHA256SUMS` reads, in the order of the
# packages' names. Lines of packages written before (by the other generators of this build)
# are kept.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  message(FATAL_ERROR "No SOURCE_DATE_EPOCH for the time of the packages' files")
endif()

# Writes the gzipped tar `archive` of the `entries` of `folder` the same way whoever builds it.
function(write_tar_gz archive folder entries)
  execute_process(
    COMMAND tar --create --format=gnu --sort=name --owner=root:0 --group=root:0
            "--mode=u+rw,go-w,a+rX" "--mtime=@$ENV{SOURCE_DATE_EPOCH}" -C "${folder}" ${entries}
    COMMAND gzip -9n
    OUTPUT_FILE "${archive}" RESULT_VARIABLE packing)
  if(NOT packing EQUAL 0)
    message(FATAL_ERROR "Could not write ${archive} with root as the owner of its files")
  endif()
endfunction()

# Unpacks the gzipped tar `archive` into the new folder `folder`.
function(unpack_tar_gz archive folder)
  file(REMOVE_RECURSE "${folder}")
  file(MAKE_DIRECTORY "${folder}")
  execute_process(COMMAND tar -xzf "${archive}" -C "${folder}" RESULT_VARIABLE unpacking)
  if(NOT unpacking EQUAL 0)
    message(FATAL_ERROR "Could not unpack ${archive}")
  endif()
endfunction()

foreach(package IN LISTS CPACK_PACKAGE_FILES)
  set(unpacked "${package}.contents")
  if(package MATCHES "\\.tar\\.gz$")
    unpack_tar_gz("${package}" "${unpacked}")
    file(GLOB top RELATIVE "${unpacked}" "${unpacked}/*")
    write_tar_gz("${package}" "${unpacked}" "${top}")
  elseif(package MATCHES "\\.deb$")
    # Its two tar members written the same way, and the ar archive around them with owner 0
    # and time 0 (ar's deterministic mode), in the order dpkg reads them.
    file(REMOVE_RECURSE "${unpacked}")
    file(MAKE_DIRECTORY "${unpacked}")
    execute_process(COMMAND ar x "${package}" WORKING_DIRECTORY "${unpacked}"
                    RESULT_VARIABLE unpacking)
    if(NOT unpacking EQUAL 0)
      message(FATAL_ERROR "Could not unpack ${package}")
    endif()
    foreach(member IN ITEMS control data)
      unpack_tar_gz("${unpacked}/${member}.tar.gz" "${unpacked}/${member}")
      file(GLOB top RELATIVE "${unpacked}/${member}" "${unpacked}/${member}/*")
      list(TRANSFORM top PREPEND "./")
      write_tar_gz("${unpacked}/${member}.tar.gz" "${unpacked}/${member}" "${top}")
    endforeach()
    file(REMOVE "${package}")
    execute_process(COMMAND ar rcD "${package}" debian-binary control.tar.gz data.tar.gz
                    WORKING_DIRECTORY "${unpacked}" RESULT_VARIABLE packing)
    if(NOT packing EQUAL 0)
      message(FATAL_ERROR "Could not write ${package} again")
    endif()
  endif()
  file(REMOVE_RECURSE "${unpacked}")
endforeach()

# A zip's entries carry the builder's ids too.
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(package MATCHES "\\.zip$")
    execute_process(COMMAND perl "${CMAKE_CURRENT_LIST_DIR}/zip_owned_by_root.pl" "${package}"
                    RESULT_VARIABLE owning)
    if(NOT owning EQUAL 0)
      message(FATAL_ERROR "Could not give the entries of ${package} root as their owner")
    endif()
  endif()
endforeach()

set(sums_file "${CPACK_PACKAGE_DIRECTORY}/SHA256SUMS")
set(lines "")
if(EXISTS "${sums_file}")
  file(STRINGS "${sums_file}" lines)
endif()
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  file(SHA256 "${package}" hash)
  get_filename_component(name "${package}" NAME)
  list(FILTER lines EXCLUDE REGEX "  ${name}$")
  list(APPEND lines "${hash}  ${name}")
endforeach()
# By name: each line with its name first, sorted, then back in sha256sum's order.
set(by_name "")
foreach(line IN LISTS lines)
  string(REGEX REPLACE "^([0-9a-f]+)  (.*)$" "\\2  \\1" line "${line}")
  list(APPEND by_name "${line}")
endforeach()
list(SORT by_name COMPARE STRING)
set(lines "")
foreach(line IN LISTS by_name)
  string(REGEX REPLACE "^(.*)  ([0-9a-f]+)$" "\\2  \\1" line "${line}")
  list(APPEND lines "${line}")
endforeach()
list(JOIN lines "\n" sums)
file(WRITE "${sums_file}" "${sums}\n")
