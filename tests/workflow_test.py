"""The CI workflow, read by a YAML parser as the host reads it: it must
parse, without a key given twice, and on a version tag make the release,
then publish the page from the release's own zip: the step that unpacks
it comes after scripts/release and before the upload of the folder it
makes, all under the same tag condition, and the job that deploys needs
that job, runs only on tags and holds the permissions and environment
that the host's Pages deployment asks for.
    workflow_test.py .github/workflows/ci.yml
"""
import sys

import yaml


class UniqueKeyLoader(yaml.SafeLoader):
    def construct_mapping(self, node, deep=False):
        seen = set()
        for key_node, _ in node.value:
            key = self.construct_object(key_node, deep=deep)
            if key in seen:
                raise yaml.constructor.ConstructorError(
                    None, None, f"{key!r} given twice", key_node.start_mark)
            seen.add(key)
        return super().construct_mapping(node, deep)


TAG = "startsWith(github.ref, 'refs/tags/v')"
failures = []


def check(ok, what):
    if not ok:
        failures.append(what)


with open(sys.argv[1], encoding="utf-8") as f:
    workflow = yaml.load(f, Loader=UniqueKeyLoader)

jobs = workflow.get("jobs", {})
# YAML 1.1 reads a bare `on` as true.
check(workflow.get("on", workflow.get(True)) == "push", "the workflow runs on every push")
for name, job in jobs.items():
    for step in job.get("steps", []):
        uses = step.get("uses")
        check(uses is None or "@v" in uses, f"{name}: {uses} is not pinned to a version")

deployers = [name for name, job in jobs.items()
             if any(str(s.get("uses", "")).startswith("actions/deploy-pages@") for s in job.get("steps", []))]
check(len(deployers) == 1, f"one job deploys the page, not {deployers}")
if deployers:
    pages = jobs[deployers[0]]
    check(pages.get("if") == TAG, "the page is deployed on version tags only")
    check(pages.get("permissions") == {"pages": "write", "id-token": "write"},
          "the deploying job may write Pages and ask for an OIDC token, and nothing else")
    check(pages.get("environment", {}).get("name") == "github-pages", "the deploying job's environment is github-pages")
    needs = pages.get("needs")
    check(needs in jobs, f"the deploying job needs the job that uploads the page, not {needs}")
    steps = jobs.get(needs, {}).get("steps", [])
    index = {kind: next((i for i, s in enumerate(steps) if test(s)), None) for kind, test in {
        "release": lambda s: "scripts/release" in str(s.get("run", "")),
        "unpack": lambda s: "-web.zip" in str(s.get("run", "")) and "unzip" in str(s.get("run", "")),
        "upload": lambda s: str(s.get("uses", "")).startswith("actions/upload-pages-artifact@"),
    }.items()}
    check(None not in index.values(), f"{needs} makes the release, unpacks its page and uploads it: {index}")
    if None not in index.values():
        check(index["release"] < index["unpack"] < index["upload"],
              "the page is unpacked from the release, then uploaded")
        for kind in ("release", "unpack", "upload"):
            check(steps[index[kind]].get("if") == TAG, f"the {kind} step runs on version tags only")
        folder = steps[index["upload"]].get("with", {}).get("path")
        check(folder is not None and str(steps[index["unpack"]]["run"]).rstrip().endswith(" " + folder),
              f"the folder uploaded ({folder}) is the one the page was unpacked into")

for failure in failures:
    print(f"FAIL: {failure}")
if failures:
    sys.exit(1)
print(f"{sys.argv[1]}: parses; the release and then its page are published on version tags")
