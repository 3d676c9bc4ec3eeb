# make run   installs what building and running the server needs (when
#            missing), builds the server, and starts it on port 8080
# make test  installs what the build and the tests need (when missing),
#            builds, and runs every test (TEST_JOBS at a time: two per core)
# make deb   builds the Debian package build-deb/quivane_<version>_amd64.deb
# make fuzz  builds the fuzz targets with clang and runs each FUZZ_SECONDS (60)
# make sanitize  the suite under ASan+UBSan (build-asan), the threaded tests
#            under TSan (build-tsan)
# make dev   the developer's edit loop: build-dev, without unity batches, so
#            that touching one source recompiles only that source (then
#            run build-dev/tests/<area>_tests, or `make dev-test`)
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
ARGS ?=

.PHONY: deps test-deps configure build server run test bench deb fuzz sanitize clean dev dev-test

# The server's packages; test-deps adds the suite's tools (scripts/install-deps.sh).
deps:
	@./scripts/install-deps.sh

test-deps:
	@./scripts/install-deps.sh --test

# A new build folder is a Ninja one: it compiles a library's dependents
# while the library is still building, where Make's would wait for it
# (a cold build 204 s instead of 237 s). A folder made before keeps its
# generator.
GENERATOR = $(if $(wildcard $(1)/CMakeCache.txt),,-G Ninja)

# Without GoogleTest (as after `make run` alone) the folder has the server
# and no tests; once `make test` has installed it, the next configure adds
# them.
CONFIGURE = cmake -S . -B $(BUILD_DIR) $(call GENERATOR,$(BUILD_DIR)) -DCMAKE_BUILD_TYPE=RelWithDebInfo

configure: deps
	$(CONFIGURE)

build: test-deps
	$(CONFIGURE)
	cmake --build $(BUILD_DIR) -j $(JOBS)

# The server alone: `make run` does not wait for the test programs.
server: configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target quivane

# At a terminal the server starts interactively; without one (CI, a pipe)
# an interactive start cannot set up the console, so it starts in daemon
# mode with the log on standard error.
run: server
	@if [ -t 0 ]; then exec ./$(BUILD_DIR)/quivane run $(ARGS); \
	 else exec ./$(BUILD_DIR)/quivane run -d -l /dev/stderr $(ARGS); fi

# The suite mostly waits (on the servers, Redis instances and browsers it
# starts, and on their timers): at one test per core it kept the cores under
# a third busy. Two per core took 81 s instead of 155 s on two cores; four
# per core (46 s) loaded them enough for a Redis script to pass the
# fault tests' 100 ms limit.
TEST_JOBS ?= $(shell echo $$(( $$(nproc) * 2 )))

# After the run, the tests that skipped are named with their reasons (as a
# user instead of root, for example, those that need to mount a file system).
test: build
	cd $(BUILD_DIR) && { ctest --output-on-failure --no-tests=error -j $(TEST_JOBS) --timeout 600 \
	  --output-junit ctest-junit.xml; status=$$?; \
	  python3 $(CURDIR)/scripts/skipped-tests.py ctest-junit.xml; exit $$status; }

dev: test-deps
	cmake -S . -B $(BUILD_DIR)-dev $(call GENERATOR,$(BUILD_DIR)-dev) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUIVANE_UNITY=OFF
	cmake --build $(BUILD_DIR)-dev -j $(JOBS)

dev-test: dev
	cd $(BUILD_DIR)-dev && ctest --output-on-failure -j $(TEST_JOBS) --timeout 600

bench: deps
	@./scripts/install-deps.sh --bench
	cmake -S . -B $(BUILD_DIR)-bench $(call GENERATOR,$(BUILD_DIR)-bench) -DCMAKE_BUILD_TYPE=Release -DQUIVANE_BUILD_TESTS=OFF -DQUIVANE_BUILD_BENCH=ON
	cmake --build $(BUILD_DIR)-bench -j $(JOBS)

# A Release build of the server alone (through ccache when there is one),
# packaged by CPack.
deb: deps
	@./scripts/install-deps.sh --deb
	cmake -S . -B $(BUILD_DIR)-deb $(call GENERATOR,$(BUILD_DIR)-deb) -DCMAKE_BUILD_TYPE=Release -DQUIVANE_BUILD_TESTS=OFF \
	  $(if $(shell command -v ccache),-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
	cmake --build $(BUILD_DIR)-deb -j $(JOBS) --target quivane
	cd $(BUILD_DIR)-deb && cpack -G DEB
	@ls $(BUILD_DIR)-deb/*.deb

fuzz:
	@./scripts/install-deps.sh --fuzz
	FUZZ_SECONDS=$(or $(FUZZ_SECONDS),60) ./scripts/fuzz.sh

sanitize: test-deps
	./scripts/sanitize.sh

clean:
	rm -rf $(BUILD_DIR) $(BUILD_DIR)-dev $(BUILD_DIR)-bench $(BUILD_DIR)-deb $(BUILD_DIR)-fuzz $(BUILD_DIR)-asan $(BUILD_DIR)-tsan
