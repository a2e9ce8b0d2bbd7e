# Quick start:  make run   (install, build Release, start the relay on :60999)
#               make test  (install, build, run every test through CTest)
BUILD      ?= build
ASAN_BUILD ?= build-asan
JOBS       ?= $(shell nproc)
ARGS       ?=

# Debian packages the build and the tests need.
DEB_PACKAGES = g++ cmake ninja-build pkg-config libboost1.81-dev libssl-dev zlib1g-dev \
  libnghttp2-dev libgumbo-dev libgtest-dev libgmock-dev libbenchmark-dev \
  nghttp2-client curl openssl

.PHONY: deps build run test test-asan test-tsan test-fast test-pinned test-i386 test-armhf test-static package clean

# Installs only what is missing, so repeated runs cost nothing.
deps:
	@missing=""; for p in $(DEB_PACKAGES); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q "ok installed" || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  echo "installing:$$missing"; \
	  SUDO=""; [ "$$(id -u)" -ne 0 ] && SUDO=sudo; \
	  $$SUDO apt-get update -qq && DEBIAN_FRONTEND=noninteractive $$SUDO apt-get install -y -qq --no-install-recommends $$missing; \
	fi

build: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD) -j $(JOBS)

run: build
	./$(BUILD)/hls-relay $(ARGS)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) $(CTEST_ARGS)

# Skips the slow end-to-end tests (label e2e).
test-fast: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) -LE e2e

# The non-e2e suite with the whole run held to the first two CPUs this
# process may use (one when there is only one): the tests must not depend
# on how many loops the relay starts.
PIN_CPUS = $(shell awk '/^Cpus_allowed_list/ { n = split($$2, r, ","); out = ""; k = 0; \
  for (i = 1; i <= n && k < 2; i++) { m = split(r[i], b, "-"); hi = (m > 1) ? b[2] : b[1]; \
    for (c = b[1]; c <= hi && k < 2; c++) { out = out (k ? "," : "") c; k++ } } print out }' /proc/self/status)
test-pinned: build
	taskset -c $(PIN_CPUS) ctest --test-dir $(BUILD) --output-on-failure -j 2 -LE e2e $(CTEST_ARGS)

# The whole suite under AddressSanitizer and UndefinedBehaviorSanitizer.
# -O0 halves the compile time of the coroutine code against -O1.
test-asan: deps
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHLS_SANITIZE=ON -DHLS_BENCH=OFF \
	  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O0 -g1"
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS) $(CTEST_ARGS)

# The concurrency tests (logger, transport, HTTP/2, server, framework, relay, its limits, the per-thread signature table) under ThreadSanitizer.
TSAN_BUILD ?= build-tsan
test-tsan: deps
	cmake -S . -B $(TSAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHLS_TSAN=ON -DHLS_BENCH=OFF \
	  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1"
	cmake --build $(TSAN_BUILD) -j $(JOBS) --target log_test test_transport test_h2 test_server test_web test_relay test_relay_limits test_relay_lossless test_relay_sign_cache
	TSAN_OPTIONS=halt_on_error=1 ctest --test-dir $(TSAN_BUILD) --output-on-failure -j $(JOBS) \
	  -R '^(log_test|test_transport|test_h2|test_server|test_web|test_relay|test_relay_limits|test_relay_lossless|test_relay_sign_cache)\.'

# 32-bit targets: i386 runs natively, armhf under user-mode emulation. Each
# adds its architecture to dpkg once and installs the cross compiler and the
# :<arch> development packages (which also brings the build machine's own
# copies of the same libraries to the matching versions). Only the non-e2e
# suite runs there.
CROSS_DEV_PACKAGES = libboost1.81-dev libssl-dev zlib1g-dev libnghttp2-dev libgumbo-dev libgtest-dev libgmock-dev
CROSS_TOOLS_i386 = crossbuild-essential-i386
CROSS_TOOLS_armhf = crossbuild-essential-armhf qemu-user-static
.PHONY: deps-i386 deps-armhf
deps-i386 deps-armhf: deps-%: deps
	@SUDO=""; [ "$$(id -u)" -ne 0 ] && SUDO=sudo; \
	dpkg --print-foreign-architectures | grep -qx $* || $$SUDO dpkg --add-architecture $*; \
	missing=""; for p in $(CROSS_TOOLS_$*) $(addsuffix :$*,$(CROSS_DEV_PACKAGES)); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q "ok installed" || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  echo "installing:$$missing"; \
	  $$SUDO apt-get update -qq && DEBIAN_FRONTEND=noninteractive $$SUDO apt-get install -y -qq --no-install-recommends $$missing; \
	fi

build-i386 build-armhf: build-%: deps-%
	cmake -S . -B build-$* -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_TOOLCHAIN_FILE=cmake/$*.cmake -DHLS_BENCH=OFF
	cmake --build build-$* -j $(JOBS)
.PHONY: build-i386 build-armhf

test-i386 test-armhf: test-%: build-%
	ctest --test-dir build-$* --output-on-failure -j $(JOBS) -LE e2e $(CTEST_ARGS)

# The C++ runtime and every library but the C library linked in
# (-DHLS_STATIC=ON), and the non-e2e suite against it.
STATIC_BUILD ?= build-static
test-static: deps
	cmake -S . -B $(STATIC_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DHLS_STATIC=ON -DHLS_BENCH=OFF
	cmake --build $(STATIC_BUILD) -j $(JOBS)
	ctest --test-dir $(STATIC_BUILD) --output-on-failure -j $(JOBS) -LE e2e $(CTEST_ARGS)

# Debian packages of the Release build for amd64 and armhf (cross-built), in
# $(PACKAGE_DIR): deploy/make_deb.sh says what they hold.
PACKAGE_DIR ?= $(BUILD)/deb
package: build build-armhf
	@SUDO=""; [ "$$(id -u)" -ne 0 ] && SUDO=sudo; \
	dpkg-query -W -f='$${Status}' dpkg-dev 2>/dev/null | grep -q "ok installed" || \
	  DEBIAN_FRONTEND=noninteractive $$SUDO apt-get install -y -qq --no-install-recommends dpkg-dev
	bash deploy/make_deb.sh $(BUILD)/hls-relay $$(dpkg --print-architecture) $(PACKAGE_DIR)
	bash deploy/make_deb.sh build-armhf/hls-relay armhf $(PACKAGE_DIR)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) $(STATIC_BUILD) build-i386 build-armhf
