# Run by cpack after each generator has written its package: SHA256SUMS beside the packages,
# one line a package in the form `sha256sum -c SHA256SUMS` reads, sorted by name. Lines of
# packages written before (by the other generators of this build) are kept.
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
list(SORT lines COMPARE STRING)
list(JOIN lines "\n" sums)
file(WRITE "${sums_file}" "${sums}\n")
