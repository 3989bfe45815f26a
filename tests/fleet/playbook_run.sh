# shellcheck shell=bash
# Sourced by the Ansible tests, once they have made their directory $work:
# ansible-playbook without colours, retry files or any ansible.cfg, with its
# temporary files in $work.
: "${work:?the test must make its directory first}"
export ANSIBLE_NOCOLOR=1 ANSIBLE_FORCE_COLOR=0 ANSIBLE_RETRY_FILES_ENABLED=0
export ANSIBLE_LOCAL_TEMP="$work/ansible-local" ANSIBLE_REMOTE_TEMP="$work/ansible-remote"
export ANSIBLE_CONFIG="$work/no-ansible.cfg"

# What ansible-playbook runs under (ip netns exec NAMESPACE, say); nothing by
# default.
playbook_runner=()

# run_playbook RUN PLAYBOOK ARGUMENTS...: runs the playbook from $work with
# the inventory $work/inventory.yml; its output goes to $work/RUN.out, its
# exit status to $work/RUN.status.
run_playbook() {
  local run=$1 playbook=$2
  shift 2
  local status=0
  (cd "$work" && timeout 240 "${playbook_runner[@]}" ansible-playbook -i inventory.yml "$playbook" "$@") \
    >"$work/$run.out" 2>&1 ||
    status=$?
  echo "$status" >"$work/$run.status"
}
run_status() {
  cat "$work/$1.status"
}
# The output of run RUN, for a failure message.
output_of() {
  echo "---- ansible-playbook output:"
  cat "$work/$1.out"
}
