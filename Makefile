# Two commands do everything: `make demo` builds the suite and runs it on the
# bundled demo file area; `make test` builds everything and runs every test.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: all deps build demo test test-sanitize test-gluster bench fuzz format format-check clean install package

all: build

# The Debian packages the build and the tests need (installed when missing).
deps:
	bash tools/install-deps.sh

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

demo: build
	bash demo/run-demo.sh $(BUILD)/bin

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# Installs the programs into PREFIX/lib/kivo with links in PREFIX/bin, the manual
# pages, and a sample SYSCONFDIR/kivo/KIVO.CFG when none is there (DESTDIR honoured).
PREFIX ?= /usr/local
install: build
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix $(PREFIX)

# A Debian package of the same tree under /usr: apt install ./build/kivo_*.deb
package: build
	cd $(BUILD) && rm -f kivo_*.deb && cpack -G DEB

# Two machines on one database: a GlusterFS volume served on this machine and
# mounted twice, the suite run through both mounts (needs root and /dev/fuse;
# tests/gluster/run removes everything it started).
test-gluster: build
	bash tests/gluster/run $(BUILD)

# The unit tests again, built with AddressSanitizer and UndefinedBehaviorSanitizer.
test-sanitize:
	$(MAKE) test BUILD=build-sanitize CMAKE_FLAGS="$(CMAKE_FLAGS) -DKIVO_SANITIZE=ON -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang"

# The index engine against SQLite, then the whole programs against a scripted
# peer (bench/run), then the update against a full build (bench/update;
# bench/README.md).
bench: deps
	cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DKIVO_BENCH=ON
	cmake --build build-bench -j $(JOBS) --target index_bench
	build-bench/bin/index_bench --rounds 5
	bench/run --jobs $(JOBS)
	bench/update --jobs $(JOBS)

fuzz: deps
	bash fuzz/run-fuzz.sh

# Every C++ file in the house format (.clang-format).
format:
	clang-format -i $$(git ls-files '*.cc' '*.h')

format-check: deps
	clang-format --dry-run -Werror $$(git ls-files '*.cc' '*.h')

clean:
	rm -rf build build-sanitize build-bench build-fuzz
