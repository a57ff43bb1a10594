# Thin wrappers over cmake and ctest. Each target first makes sure its tools are installed.
BUILD ?= build
TEST_BUILD ?= build-test
SANITIZE_BUILD ?= build-sanitize
TSAN_BUILD ?= build-tsan
FUZZ_BUILD ?= build-fuzz
PORTABLE_BUILD ?= build-portable
LIBCXX_BUILD ?= build-libcxx
# An architecture other than this machine's, for check-arch and package (i386, armhf, arm64,
# s390x, ppc64el): built and tested in a Debian 12 root of its own.
ARCH ?=
ARCH_BUILD ?= build-arch-$(ARCH)
DEBIAN_SUITE ?= trixie
DEBIAN_ROOT ?= build-$(DEBIAN_SUITE)
FUZZ_SECONDS ?= 30
PACKAGE_BUILD ?= build-package
PREFIX ?= /usr/local
BENCH_BUILD ?= build-bench
BENCH_SCRATCH ?= $(BENCH_BUILD)/scratch
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?=
ENSURE := scripts/ensure-deps

.PHONY: all build check check-sanitize check-tsan check-portable check-libcxx check-debian \
	check-arch fuzz \
	bench demo \
	install uninstall package check-package clean format

all: build

build:
	@$(ENSURE) build
	cmake -S . -B $(BUILD) -DBUILD_TESTING=OFF $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

# Its own build folder, so that the tool's (make build, demo, install) never flips to a build
# with tests and back. It ends with each skipped test and why, which ctest keeps in its log.
check:
	@$(ENSURE) build test man
	cmake -S . -B $(TEST_BUILD) -DBUILD_TESTING=ON $(CMAKE_FLAGS)
	cmake --build $(TEST_BUILD) -j $(JOBS)
	ctest --test-dir $(TEST_BUILD) --output-on-failure -j $(JOBS) || \
	  { scripts/skipped-tests $(TEST_BUILD); exit 1; }
	@scripts/skipped-tests $(TEST_BUILD)

# The same suite with AddressSanitizer and UndefinedBehaviorSanitizer.
check-sanitize:
	@$(ENSURE) build test
	cmake -S . -B $(SANITIZE_BUILD) -DBUILD_TESTING=ON -DEDGEWICK_SANITIZE=ON \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)
	cmake --build $(SANITIZE_BUILD) -j $(JOBS)
	ctest --test-dir $(SANITIZE_BUILD) --output-on-failure -j $(JOBS)

# The suite with ThreadSanitizer, for the encoder's threads. The fault-injection table is left
# out: its preloaded allocator cannot sit in front of ThreadSanitizer's.
check-tsan:
	@$(ENSURE) build test
	cmake -S . -B $(TSAN_BUILD) -DBUILD_TESTING=ON -DEDGEWICK_TSAN=ON \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)
	cmake --build $(TSAN_BUILD) -j $(JOBS)
	ctest --test-dir $(TSAN_BUILD) --output-on-failure -j $(JOBS) -E FaultInjection

# The suite on the POSIX fallbacks alone, as the tool builds where Linux's calls are missing,
# and without ISA-L, as where it is not packaged: every image's data is then libpng's.
check-portable:
	@$(ENSURE) build test portable
	cmake -S . -B $(PORTABLE_BUILD) -DBUILD_TESTING=ON -DEDGEWICK_PORTABLE=ON -DEDGEWICK_ISAL=OFF \
	  $(CMAKE_FLAGS)
	cmake --build $(PORTABLE_BUILD) -j $(JOBS)
	# glibc told the CPU has no AVX2, so that the byte loops' baseline builds run too.
	GLIBC_TUNABLES=glibc.cpu.hwcaps=-AVX2 ctest --test-dir $(PORTABLE_BUILD) --output-on-failure -j $(JOBS)

# The suite built with clang against LLVM's libc++, the C++ library of macOS and FreeBSD: what
# libstdc++ would bring in by accident shows here as a missing include.
check-libcxx:
	@$(ENSURE) build test libcxx
	cmake -S . -B $(LIBCXX_BUILD) -DBUILD_TESTING=ON -DCMAKE_C_COMPILER=clang \
	  -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_CXX_FLAGS=-stdlib=libc++ \
	  -DCMAKE_EXE_LINKER_FLAGS=-stdlib=libc++ -DEDGEWICK_GTEST_SOURCE=/usr/src/googletest \
	  $(CMAKE_FLAGS)
	cmake --build $(LIBCXX_BUILD) -j $(JOBS)
	ctest --test-dir $(LIBCXX_BUILD) --output-on-failure -j $(JOBS)

# make demo, make check and make check-package in a fresh Debian root of DEBIAN_SUITE (as root; see the script).
check-debian:
	scripts/check-in-debian $(DEBIAN_SUITE) $(DEBIAN_ROOT)

# The whole suite cross-built for ARCH and run in a Debian 12 root of its own, under qemu-user
# where the CPU differs, then the tool's bytes, status and messages held against this machine's
# build over the public suite and generated images (as root; see the script).
check-arch:
	@[ -n "$(ARCH)" ] || { echo "make check-arch ARCH=i386 (or armhf, arm64, s390x, ppc64el)" >&2; exit 2; }
	scripts/check-arch $(ARCH) $(ARCH_BUILD)

# Each libFuzzer target for FUZZ_SECONDS, built with clang and the sanitizers.
fuzz:
	@$(ENSURE) build test fuzz
	cmake -S . -B $(FUZZ_BUILD) -DBUILD_TESTING=ON -DEDGEWICK_FUZZ=ON -DCMAKE_C_COMPILER=clang \
	  -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)
	cmake --build $(FUZZ_BUILD) -j $(JOBS)
	scripts/run-fuzzers $(FUZZ_BUILD) $(FUZZ_SECONDS)

# Whole runs against the floor and the peers, the packaged binary among them, then the painting
# pass alone.
bench: package
	@$(ENSURE) build test bench
	cmake -S . -B $(BENCH_BUILD) -DBUILD_TESTING=ON -DEDGEWICK_BENCH=ON $(CMAKE_FLAGS)
	cmake --build $(BENCH_BUILD) -j $(JOBS)
	EDGEWICK_DEB=$$(ls $(PACKAGE_BUILD)/edgewick_*.deb) bench/run-bench $(BENCH_BUILD) $(BENCH_SCRATCH)
	$(BENCH_BUILD)/bench/edgewick_paint_benchmark

# Honours DESTDIR, like any install, and installs the binary stripped, as a distribution does.
# It refuses to write over a file a Debian package owns (it stages the install first to see what
# it would write). What it wrote, and where, is recorded in $(BUILD)/installed/ with each file's
# hash, one record per DESTDIR and PREFIX; uninstall removes exactly that (the latest install to
# the DESTDIR and PREFIX given, the latest of all otherwise), and never a package's file.
install: build
	rm -rf $(BUILD)/staged-install
	DESTDIR=$(abspath $(BUILD))/staged-install cmake --install $(BUILD) --prefix $(PREFIX) >/dev/null
	rm -rf $(BUILD)/staged-install
	cmake -DBUILD_DIR=$(BUILD) -P packaging/refuse-package-files.cmake
	cmake --install $(BUILD) --prefix $(PREFIX) --strip
	cmake -DBUILD_DIR=$(BUILD) -DPREFIX=$(PREFIX) -P packaging/record-install.cmake

uninstall:
	cmake -DBUILD_DIR=$(BUILD) $(if $(filter command line environment,$(origin PREFIX)),-DPREFIX=$(PREFIX)) \
	  -P packaging/uninstall.cmake

# A .deb for /usr, checked with lintian and hardening-check by check-package. With ARCH, the
# .deb is cross-built for that architecture in a root of its own, checked with lintian,
# installed with apt and run there, and left in $(ARCH_BUILD)/package/.
package:
ifneq ($(ARCH),)
	scripts/check-arch $(ARCH) $(ARCH_BUILD) package
else
	@$(ENSURE) build package
	cmake -S . -B $(PACKAGE_BUILD) -DBUILD_TESTING=OFF \
	  -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr $(CMAKE_FLAGS)
	cmake --build $(PACKAGE_BUILD) -j $(JOBS)
	cd $(PACKAGE_BUILD) && cpack -G DEB
	@echo "Package: $$(ls $(PACKAGE_BUILD)/edgewick_*.deb)"
endif

# Installs the package, runs it and removes it again.
check-package: package
	scripts/check-package $$(ls $(PACKAGE_BUILD)/edgewick_*.deb)

demo: build
	@mkdir -p out
	$(BUILD)/edgewick examples/sample.png out/sample-framed.png 255,140,0,0 5
	@echo "Framed copy of examples/sample.png written to out/sample-framed.png"

format:
	clang-format -i $$(git ls-files '*.cpp' '*.h')

clean:
	rm -rf $(BUILD) $(TEST_BUILD) $(SANITIZE_BUILD) $(TSAN_BUILD) $(FUZZ_BUILD) $(BENCH_BUILD) \
	  $(PACKAGE_BUILD) $(PORTABLE_BUILD) $(LIBCXX_BUILD) $(DEBIAN_ROOT) build-arch-* out
