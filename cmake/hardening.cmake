# The protections Debian builds its own packages with (dpkg-buildflags, hardening=+all, with
# the stack clash and control flow ones of later dpkg), set here so that `cmake --install` and
# the package get the same program. Fortification needs the optimiser, so only the optimised
# builds get it. The control flow protection is the processor's own, as in debian/rules, and
# none where the processor has none. Kept in a file of its own, which a project of one source
# can include to see what these flags give on another processor.
option(TABBITO_HARDENING "Build with Debian's hardening flags" ON)
if(TABBITO_HARDENING)
  include(CheckPIESupported)
  check_pie_supported()
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|amd64|AMD64|i[3-6]86|x86)$")
    set(control_flow_protection -fcf-protection)
  elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64|ARM64)$")
    set(control_flow_protection -mbranch-protection=standard)
  endif()
  if(control_flow_protection)
    include(CheckCXXCompilerFlag)
    check_cxx_compiler_flag(${control_flow_protection} TABBITO_CONTROL_FLOW_PROTECTION)
    if(NOT TABBITO_CONTROL_FLOW_PROTECTION)
      message(FATAL_ERROR "${CMAKE_CXX_COMPILER} refuses ${control_flow_protection} for "
                          "${CMAKE_SYSTEM_PROCESSOR}; -DTABBITO_HARDENING=OFF builds without "
                          "Debian's protections")
    endif()
  endif()
  add_compile_options(
    -fstack-protector-strong -fstack-clash-protection ${control_flow_protection}
    -Wformat -Werror=format-security -Wdate-time
    $<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-U_FORTIFY_SOURCE>
    $<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-D_FORTIFY_SOURCE=2>)
  add_link_options(-Wl,-z,relro -Wl,-z,now)
endif()
