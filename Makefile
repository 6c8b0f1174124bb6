# Everything CI runs is `make test`; `make demo` runs Pellora against the built-in lab.
JOBS ?= $(shell nproc)

.PHONY: setup configure build test test-unit test-asan test-fuzz test-slow demo install package clean

# `sudo make install [PREFIX=/usr/local] [DESTDIR=...]`
PREFIX ?= /usr/local

setup:
	bash scripts/setup

configure: setup
	cmake --preset default

build: configure
	cmake --build --preset default -j $(JOBS)

test-unit: build
	ctest --preset default -L unit

test-asan: setup
	cmake --preset asan
	cmake --build --preset asan -j $(JOBS)
	ctest --preset asan

test-fuzz: setup
	cmake --preset fuzz
	cmake --build --preset fuzz -j $(JOBS)
	ctest --preset fuzz --no-tests=ignore

# CI runs as root with the lab installed: there a lab test that cannot run fails instead of skipping.
test: export PELLORA_LAB_REQUIRED := 1
test: build
	ctest --preset default
	$(MAKE) --no-print-directory test-asan
	$(MAKE) --no-print-directory test-fuzz

test-slow: build
	ctest --test-dir build -L slow --output-on-failure

demo: build
	@bash tests/lab/demo.sh

install: build
	cmake --install build --prefix $(PREFIX)

# The Debian package of this build tree: build/package/pellora_<version>_<arch>.deb.
package: build
	cd build && cpack -G DEB

clean:
	rm -rf build build-asan build-fuzz
